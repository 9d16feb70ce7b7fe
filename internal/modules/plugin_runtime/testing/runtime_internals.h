#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "internal/base/result.h"
#include "internal/core/message_bus.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"

namespace belmoric::plugin_runtime::testing {

// The collaborators of one runtime, for a test that drives one of them directly rather than
// through the module's interface. Holds no state of its own: it lives no longer than the runtime.
class RuntimeInternals {
 public:
  explicit RuntimeInternals(PluginRuntime& runtime) : runtime_(runtime) {}

  const RuntimeSettings& settings() const { return runtime_.settings_; }
  const PluginVersions& versions() const { return runtime_.versions_; }
  const InstanceTable& table() const { return runtime_.table_; }
  const PendingUpgrades& pending() const { return runtime_.pending_; }
  HealthPublisher& health() const { return runtime_.health_; }
  PluginStopper& stopper() const { return runtime_.stopper_; }
  RestartScheduler& restarts() const { return runtime_.restarts_; }
  StreamMonitor& streams() const { return runtime_.streams_; }
  const ControlHandlers& control() const { return runtime_.control_; }

  // Launches as the one start of the plugin's name, with the module's default restart policy or
  // the one given; returns the identity of an instance that has registered.
  base::Result<std::string> StartPlugin(const std::string& name) const;
  base::Result<std::string> StartPlugin(const std::string& name, const std::string& policy,
                                        std::int64_t delay_seconds) const;
  // Launches `version` as the one start of the name, joining a start in progress of the same.
  base::Result<std::string> StartVersion(const std::string& name, const std::string& version,
                                         bool fallback, const core::Metadata& metadata) const;
  // The suspend stop of `names`, with their starts held off while it lasts.
  void StopInParallel(const std::set<std::string>& names) const;

 private:
  PluginRuntime& runtime_;
};

}  // namespace belmoric::plugin_runtime::testing
