#pragma once

#include <chrono>
#include <string>

#include "internal/core/message_bus.h"

namespace belmoric::plugin_manager {

inline constexpr std::chrono::seconds kRunningInstanceTimeout{10};

// The identity of the running instance of `name` as the plugin runtime reports it; empty when
// none runs or the runtime cannot be asked.
std::string runningInstanceID(core::MessageBus& bus, const std::string& name);

// True when the plugin runtime reports a running instance of `name`.
inline bool isPluginRunning(core::MessageBus& bus, const std::string& name) {
  return !runningInstanceID(bus, name).empty();
}

}  // namespace belmoric::plugin_manager
