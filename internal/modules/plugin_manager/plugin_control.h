#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/result.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_manager {

// The runtime's stop waits for a busy workload's grace before it answers.
inline constexpr std::chrono::seconds kStopRequestTimeout{3620};
inline constexpr std::chrono::seconds kStartRequestTimeout{10};

// The identity of the running instance of `name` as the plugin runtime reports it; empty when
// none runs or the runtime cannot be asked.
std::string runningInstanceID(core::MessageBus& bus, const std::string& name);

// Whether the plugin runtime names a running instance of `name`; false without a bus or when it
// cannot be asked.
bool isPluginRunning(core::MessageBus* bus, const std::string& name);

// Whether the plugin runtime has a restart of `name` scheduled: it starts the plugin itself once
// the back-off has passed. False without a bus or when it cannot be asked.
bool isRestartScheduled(core::MessageBus* bus, const std::string& name);

// Stops the running instance of `name` through the plugin runtime. Fails without sending "stop"
// when no instance runs ("got empty instance ID") or the runtime cannot be asked.
base::Result<> stopPlugin(core::MessageBus& bus, const std::string& name,
                          const logging::Logger& logger);

// Starts `target` of `plugin`. When that fails, "active.version" under `plugin_dir` goes back to
// `previous`, which is started again as the fallback, and the result is the first start's error
// wrapped as "start failed, rolled back". The way back is written and flushed before the start, so
// that a target which fills the disk as it fails cannot keep its own name in the pointer; when the
// pointer cannot be put back all the same, `unrestored` is told the version it should name.
base::Result<> startVersionWithRollback(
    core::MessageBus& bus, const std::string& plugin_dir, const std::string& plugin,
    const std::string& target, const std::string& previous, const logging::Logger& logger,
    const std::function<void(const base::Error&)>& unrestored = {});

}  // namespace belmoric::plugin_manager
