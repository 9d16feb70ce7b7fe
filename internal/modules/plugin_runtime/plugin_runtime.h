#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mono_clock.h"
#include "internal/base/result.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/module/module.h"
#include "internal/modules/plugin_runtime/control_handlers.h"
#include "internal/modules/plugin_runtime/health_publisher.h"
#include "internal/modules/plugin_runtime/host_transition_wiring.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_requests.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/ondemand_dispatch.h"
#include "internal/modules/plugin_runtime/parallel_stop.h"
#include "internal/modules/plugin_runtime/pending_upgrades.h"
#include "internal/modules/plugin_runtime/plugin_events.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"
#include "internal/modules/plugin_runtime/plugin_launch.h"
#include "internal/modules/plugin_runtime/plugin_release.h"
#include "internal/modules/plugin_runtime/plugin_starts.h"
#include "internal/modules/plugin_runtime/plugin_stop.h"
#include "internal/modules/plugin_runtime/plugin_versions.h"
#include "internal/modules/plugin_runtime/restart_scheduler.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/runtime_options.h"
#include "internal/modules/plugin_runtime/settings.h"
#include "internal/modules/plugin_runtime/stream_monitor.h"
#include "internal/modules/plugin_runtime/supervision.h"
#include "internal/modules/plugin_runtime/workload.h"

namespace belmoric::plugin_runtime {

namespace testing {
class RuntimeInternals;
}  // namespace testing

// Owns every plugin process of the agent: launches them on request over their stdio sessions,
// supervises them, and stops and releases them.
//
// The module wires its collaborators, each of which owns its state and lock, and serves the rest
// of the agent through the module's interfaces and the plugin controller's alone. Tasks of
// instances refer to the collaborators without owning them; the destructor ends what Stop left and
// joins them, so nothing outlives the record. The plugin host service objects get the runtime as
// their controller in the same non-owning way.
//
// What to change where:
//   - the wiring, Start and the shutdown's stop order: plugin_runtime.cc; the controller calls
//     handed on: here; the options: runtime_options.h; what every collaborator shares:
//     runtime_env.h; the module's settings: settings.cc (RuntimeSettings);
//   - the instance record: plugin_instance.h; the table of instances and names: instance_table.cc;
//   - which installed version a launch takes: plugin_versions.cc; the launch itself, its gRPC
//     server, session, standard-error pipe and the wait for registration (PluginLauncher):
//     plugin_launch.cc; the session over the child's stdio: stdio_plugin_session.cc; the child
//     process: child_process.cc; the ledger of process groups: process_group_ledger.cc; helpers
//     the agent adopted as subreaper: adopted_helpers.cc;
//   - one start per plugin name at a time: plugin_starts.cc; "start_all_ordered" in order:
//     ordered_start.cc; the wait for a started plugin to be ready: readiness_wait.cc; on-demand
//     commands: ondemand_dispatch.cc;
//   - an exit nobody asked for (ProcessSupervision): supervision.cc; the restart policy and its
//     back-off (RestartScheduler): restart_scheduler.cc; what the plugin host reports of an
//     instance's RPC stream, and the recycling of one whose stream stays closed (StreamMonitor):
//     stream_monitor.cc; the WARN of refused streams: stream_refusal_report.cc; workload reports
//     and the busy grace of a stop: workload.cc;
//   - a planned stop (PluginStopper): plugin_stop.cc; the suspend stop of many at once:
//     parallel_stop.cc; the end of an instance's resources on every path: plugin_release.cc;
//   - the lifecycle events on "plugin.v1.event": plugin_events.cc; the health snapshot and its
//     publication: health_snapshot.cc and health_publisher.cc; the plugin manager's deferred
//     upgrades: pending_upgrades.cc;
//   - "plugin.v1.control" (ControlHandlers): control_handlers.cc, its records: control_records.cc,
//     its replies: control_reply.h, and the manager's queries among its methods:
//     running_queries.cc;
//   - host transitions ("actions.v1.core", "expected_host_transition"): the runtime's side,
//     host_transition_wiring.cc; their coordinator, store and evidence: hosttransition/;
//   - what tests of one collaborator reach: testing/runtime_internals.h.
class PluginRuntime final : public module::Module,
                            public module::RpcHandlerProvider,
                            public core::PluginControllerInterface {
 public:
  // With the built-in options (plugin_runtime.cc says why this is not a defaulted argument).
  PluginRuntime();
  explicit PluginRuntime(PluginRuntimeOptions options);
  ~PluginRuntime() override;
  PluginRuntime(const PluginRuntime&) = delete;
  PluginRuntime& operator=(const PluginRuntime&) = delete;

  std::string Name() const override { return std::string(kModuleName); }
  // Requires the agent settings; reads the module's settings and serves "plugin.v1.control".
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  // Stops every instance, in reverse order of first registration first; acts once, never fails.
  base::Result<> Stop() override;
  module::RpcHandlerTable GetRpcHandlers() override;

  // PluginControllerInterface.
  std::shared_ptr<core::PluginStreamHandle> AdmitPluginRPCStream(
      const std::string& plugin_id, const PluginStreamFactory& factory) override {
    return streams_.admitPluginRPCStreamAt(plugin_id, factory, base::Monotonic().Now());
  }
  void NotifyPluginDraining(const std::string& plugin_id, const std::string& reason) override {
    streams_.NotifyPluginDraining(plugin_id, reason);
  }
  void NotifyPluginOversizedMessage(const std::string& plugin_id, std::int64_t observed_bytes,
                                    std::int64_t limit_bytes) override {
    streams_.NotifyPluginOversizedMessage(plugin_id, observed_bytes, limit_bytes);
  }
  void NotifyPluginRpcStreamClosed(const std::string& plugin_id) override {
    streams_.notifyPluginRPCStreamClosedAt(plugin_id, base::Monotonic().Now());
  }
  void NotifyPluginWorkloadState(const std::string& plugin_id, bool busy,
                                 const std::string& workload_class,
                                 const std::string& detail) override {
    workloads_.NotifyPluginWorkloadState(plugin_id, busy, workload_class, detail);
  }
  base::Result<> UpdateRestartPolicyFromManifest(
      const std::string& plugin_id, const ::plugin::v1::RestartPolicy* policy) override {
    return restarts_.UpdateRestartPolicyFromManifest(plugin_id, policy);
  }

 private:
  // Tests that drive one collaborator reach it there.
  friend class testing::RuntimeInternals;

  // The shutdown's stop of one instance of each name of `order`, in that order.
  void stopByNameOrder(const std::vector<std::string>& order);

  // First: every collaborator refers to it.
  RuntimeEnv env_;
  RuntimeSettings settings_{env_};
  PluginVersions versions_{settings_, env_.logger};
  InstanceTable table_;
  PluginStarts starts_{env_.logger};
  PendingUpgrades pending_;
  WorkloadStates workloads_{env_, table_};
  HealthPublisher health_{env_, settings_, table_, pending_};
  PluginEvents events_{env_, health_};
  PluginRelease release_{env_, table_, workloads_, events_};
  PluginStopper stopper_{env_, table_, workloads_, release_, events_};
  ParallelStop parallel_{env_, table_, stopper_, release_, events_};
  // The launcher, the restart scheduler and the supervision refer to each other: a launch starts
  // the supervision, whose exit watcher hands an exit to the restart scheduler, which launches.
  PluginLauncher launcher_{env_,         *this,    settings_, versions_, table_,
                           supervision_, stopper_, release_,  restarts_, events_};
  RestartScheduler restarts_{env_, settings_, table_, release_, events_, starts_, launcher_};
  StreamMonitor streams_{env_, table_, workloads_, events_, health_};
  ProcessSupervision supervision_{env_, settings_, table_, streams_, restarts_, release_, events_};
  OnDemandDispatcher ondemand_{env_, settings_, table_, starts_, launcher_, stopper_};
  // Serves "actions.v1.core" and tells "expected_host_transition" what is expected.
  const std::shared_ptr<hostTransitionRequests> hostTransitions_;
  ControlHandlers control_;
  std::once_flag stopOnce_;
};

// The module as the registry takes it.
std::shared_ptr<PluginRuntime> NewPluginRuntimeModule(PluginRuntimeOptions options = {});

}  // namespace belmoric::plugin_runtime
