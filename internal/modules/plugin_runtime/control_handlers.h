#pragma once

#include <string>
#include <vector>

#include "internal/base/mono_clock.h"
#include "internal/base/result.h"
#include "internal/core/message_bus.h"
#include "internal/core/rpc_handler.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_requests.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/ordered_start.h"
#include "internal/modules/plugin_runtime/parallel_stop.h"
#include "internal/modules/plugin_runtime/plugin_launch.h"
#include "internal/modules/plugin_runtime/plugin_starts.h"
#include "internal/modules/plugin_runtime/plugin_stop.h"
#include "internal/modules/plugin_runtime/restart_scheduler.h"
#include "internal/modules/plugin_runtime/running_queries.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/settings.h"
#include "internal/modules/plugin_runtime/workload.h"

namespace belmoric::plugin_runtime {

// The methods of "plugin.v1.control", through which the plugin manager and the power-events
// controller start and stop plugins and ask about them. Holds no state of its own.
class ControlHandlers {
 public:
  ControlHandlers(RuntimeEnv& env, const RuntimeSettings& settings, const PluginVersions& versions,
                  const InstanceTable& table, PluginStarts& starts, PluginLauncher& launcher,
                  PluginStopper& stopper, ParallelStop& parallel, RestartScheduler& restarts,
                  WorkloadStates& workloads, PendingUpgrades& pending, HealthPublisher& health,
                  hostTransitionRequests& host_transitions);

  core::RpcReply handleRpcRequest(const std::string& exchange, const std::string& method,
                                  const std::string& caller, const core::Metadata& metadata,
                                  const std::string& payload);
  // The start order (the configured plugins before any registration), kept to `only` when it is
  // not empty and without `except`.
  std::vector<std::string> filterPluginList(const std::vector<std::string>& only,
                                            const std::vector<std::string>& except) const;

 private:
  core::RpcReply handlePluginStartRequest(const std::string& payload,
                                          const core::Metadata& metadata,
                                          const PluginStarts::Sequence* sequence = nullptr);
  core::RpcReply handlePluginStopRequest(const std::string& payload);
  core::RpcReply handleStopAllOrderedRequest(const std::string& payload,
                                             const core::Metadata& metadata);
  core::RpcReply handleStartAllOrderedRequest(const std::string& payload,
                                              base::MonoClock::time_point deadline);
  core::RpcReply handleArePluginsStoppedRequest();
  core::RpcReply handleGetPluginInstanceIDRequest(const std::string& payload);
  core::RpcReply handleIsRestartScheduledRequest(const std::string& payload);
  core::RpcReply handleExpectedHostTransitionRequest(const std::string& caller);
  void handleStopPluginsSequential(const std::vector<std::string>& names);
  // One stop of the sequential stop, waited for at most the ordered stop time-out.
  void stopInOrder(const std::string& name, const std::string& id);
  // The check-then-start of "start", run as the start of the plugin's name.
  base::Result<std::string> startOneVersion(const std::string& name, const std::string& version,
                                            bool fallback, const core::Metadata& metadata,
                                            const base::Signal& cancelled);
  void handleStopPluginsParallel(const std::vector<std::string>& names);
  // When the requester `caller` stops waiting for the reply of a request that arrives now; the
  // end of time when the runtime cannot tell.
  base::MonoClock::time_point requestDeadline(const std::string& caller) const;

  RuntimeEnv& env_;
  const RuntimeSettings& settings_;
  const InstanceTable& table_;
  PluginStarts& starts_;
  PluginLauncher& launcher_;
  PluginStopper& stopper_;
  ParallelStop& parallel_;
  RestartScheduler& restarts_;
  WorkloadStates& workloads_;
  hostTransitionRequests& hostTransitions_;
  OrderedStart ordered_;
  RunningQueries queries_;
};

// The JSON answer of "are_plugins_stopped" for these running instances.
base::Result<std::string> pluginsStoppedReply(const std::vector<std::string>& running);

}  // namespace belmoric::plugin_runtime
