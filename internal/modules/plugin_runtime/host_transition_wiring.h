#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/modules/plugin_runtime/hosttransition/host_transition_requests.h"
#include "internal/modules/plugin_runtime/hosttransition/runtime_host_transition_lifecycle.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_launch.h"
#include "internal/modules/plugin_runtime/plugin_starts.h"
#include "internal/modules/plugin_runtime/plugin_stop.h"
#include "internal/modules/plugin_runtime/restart_scheduler.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/settings.h"

namespace belmoric::plugin_runtime {

// The runtime as host transitions see it: its table, the suspend stop of one instance, a start
// with the default restart policy and the hold of restarts. Holds no state of its own.
class RuntimeHostTransitions final : public hostTransitionRuntime {
 public:
  RuntimeHostTransitions(const InstanceTable& table, PluginStarts& starts, PluginStopper& stopper,
                         PluginLauncher& launcher, RestartScheduler& restarts)
      : table_(table),
        starts_(starts),
        stopper_(stopper),
        launcher_(launcher),
        restarts_(restarts) {}

  Table PluginTable() override;
  StartsHeld HoldStartsForStop(const std::string& name) override;
  StopResult StopInstance(const std::string& instance_id) override;
  base::Result<> StartPlugin(const std::string& name) override;
  void HoldRestarts(const std::vector<std::string>& names) override;
  void ReleaseRestarts(const std::vector<std::string>& names) override;

 private:
  const InstanceTable& table_;
  PluginStarts& starts_;
  PluginStopper& stopper_;
  PluginLauncher& launcher_;
  RestartScheduler& restarts_;
};

// The host-transition requests of "actions.v1.core" on `runtime`, reading the database path
// through the runtime's settings.
std::shared_ptr<hostTransitionRequests> newRuntimeHostTransitionRequests(
    RuntimeEnv& env, const RuntimeSettings& settings,
    std::shared_ptr<hostTransitionRuntime> runtime);

}  // namespace belmoric::plugin_runtime
