#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_manager/start_order.h"

namespace belmoric::plugin_manager {

inline constexpr std::chrono::seconds kRuntimeQueryTimeout{10};

// One instance the plugin runtime reports as running.
struct runningPlugin {
  std::string Name;
  std::string Version;

  bool operator==(const runningPlugin&) const = default;
};

// The busy workload that a restart of some plugin would interrupt and that protects the most.
struct restartBlocker {
  std::string Plugin;
  std::string Class;
  std::string Detail;
  std::chrono::nanoseconds Cap{0};
  bool Uncapped = false;

  bool operator==(const restartBlocker&) const = default;
};

struct WorkloadReport {
  bool busy = false;
  std::string workload_class;
  std::string detail;
};

// The running instances sorted by name. Fails without a bus, on a failed or undecodable reply,
// and on an inventory holding an empty name or version or one plugin twice.
base::Result<std::vector<runningPlugin>> getRunningPlugins(core::MessageBus* bus);

// What `plugin` reports of its workload. Any failure to learn it (no bus, a failed request, an
// undecodable reply) counts as idle: a plugin that cannot answer cannot be shown to be busy.
WorkloadReport queryWorkloadState(core::MessageBus* bus, const std::string& plugin,
                                  const logging::Logger& logger);

// The sorted members of `graph` that are `plugin` or depend on it, directly or through others.
std::vector<std::string> reverseDependencyClosure(const DependencyGraph& graph,
                                                  const std::string& plugin);

// Whether `candidate` protects more than `current`: any uncapped class before a cap, a longer cap
// before a shorter one, then the smaller plugin name.
bool blockerMoreProtective(const restartBlocker& candidate,
                           const std::optional<restartBlocker>& current);

// Whether stopping `plugin` would interrupt busy work of it or of a running dependent. The
// dependency graph is rebuilt from the installed manifests of what runs now; any inconsistency
// is an error rather than a guess, so that callers leave the plugin running. A `plugin` that does
// not run counts, when `stopped_version` is given, as running that version: what would be cut
// short by replacing it is then the busy work of its running dependents.
base::Result<std::optional<restartBlocker>> evaluateRestartBlocker(
    core::MessageBus* bus, const std::string& plugin_dir, const std::string& plugin,
    const logging::Logger& logger,
    const std::optional<std::string>& stopped_version = std::nullopt);

}  // namespace belmoric::plugin_manager
