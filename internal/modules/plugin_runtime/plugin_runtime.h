#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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

// Owns every plugin process of the agent: launches them on request over their stdio sessions,
// supervises them, and stops and releases them.
//
// The module wires its collaborators, each of which owns its state and lock, and gives their
// operations to the rest of the agent. Tasks of instances refer to the collaborators without
// owning them; the destructor ends what Stop left and joins them, so nothing outlives the record.
// The plugin host service objects get the runtime as their controller in the same non-owning way.
class PluginRuntime final : public module::Module,
                            public module::RpcHandlerProvider,
                            public core::PluginControllerInterface {
 public:
  explicit PluginRuntime(PluginRuntimeOptions options = {});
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
    return admitPluginRPCStreamAt(plugin_id, factory, base::Monotonic().Now());
  }
  void NotifyPluginDraining(const std::string& plugin_id, const std::string& reason) override {
    streams_.NotifyPluginDraining(plugin_id, reason);
  }
  void NotifyPluginOversizedMessage(const std::string& plugin_id, std::int64_t observed_bytes,
                                    std::int64_t limit_bytes) override {
    streams_.NotifyPluginOversizedMessage(plugin_id, observed_bytes, limit_bytes);
  }
  void NotifyPluginRpcStreamClosed(const std::string& plugin_id) override {
    notifyPluginRPCStreamClosedAt(plugin_id, base::Monotonic().Now());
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

  std::shared_ptr<core::PluginStreamHandle> admitPluginRPCStreamAt(
      const std::string& plugin_id, const PluginStreamFactory& factory,
      base::MonoClock::time_point now) {
    return streams_.admitPluginRPCStreamAt(plugin_id, factory, now);
  }
  void notifyPluginRPCStreamClosedAt(const std::string& plugin_id,
                                     base::MonoClock::time_point now) {
    streams_.notifyPluginRPCStreamClosedAt(plugin_id, now);
  }

  // Launches, each as the one start of its plugin's name. Each returns the identity of an
  // instance that has registered.
  base::Result<std::string> StartPlugin(const std::string& name) {
    return startPlugin(name, settings_.defaultRestartPolicy(), settings_.defaultRestartDelaySecs());
  }
  base::Result<std::string> startPlugin(const std::string& name, const std::string& policy,
                                        std::int64_t delay_seconds) {
    return starts_.start(name, {}, [&](const base::Signal& cancelled) {
      return launcher_.startPlugin(name, policy, delay_seconds, cancelled);
    });
  }
  base::Result<std::string> startPluginWithVersion(const std::string& name,
                                                   const std::string& version, bool fallback,
                                                   const core::Metadata& metadata) {
    const PluginStarts::Ask ask{.version = version, .join = true, .sequence = nullptr};
    return starts_.start(name, ask, [&](const base::Signal& cancelled) {
      return launcher_.startPluginWithVersion(name, version, fallback, metadata, cancelled);
    });
  }
  base::Result<PluginFileInfo> resolvePluginVersion(const std::string& name,
                                                    const std::string& requested) const {
    return versions_.resolvePluginVersion(name, requested);
  }

  // Stops. stopPluginDetailed returns whether the process had to be killed.
  base::Result<> StopPlugin(const std::string& plugin_id);
  base::Result<bool> stopPluginDetailed(const std::string& plugin_id, const StopReason& reason) {
    return stopper_.stopPluginDetailed(plugin_id, reason);
  }
  void stopPluginsParallel(const std::set<std::string>& names) {
    const auto held = starts_.holdForStop({names.begin(), names.end()});
    parallel_.stopPluginsParallel({held.names().begin(), held.names().end()});
  }

  // "plugin.v1.control".
  core::RpcReply handleRpcRequest(const std::string& exchange, const std::string& method,
                                  const std::string& caller, const core::Metadata& metadata,
                                  const std::string& payload) {
    return control_.handleRpcRequest(exchange, method, caller, metadata, payload);
  }
  std::vector<std::string> filterPluginList(const std::vector<std::string>& only,
                                            const std::vector<std::string>& except) const {
    return control_.filterPluginList(only, except);
  }

  // Settings, read through the configuration service with their fallbacks.
  std::string fetchConfigValue(std::string_view key, const std::string& fallback) const {
    return settings_.fetchConfigValue(key, fallback);
  }
  std::int64_t currentHeartbeatIntervalSecs() const {
    return settings_.currentHeartbeatIntervalSecs();
  }
  std::chrono::nanoseconds currentPluginStartTimeout() const {
    return settings_.currentPluginStartTimeout();
  }
  std::string crashDumpDir() const { return settings_.crashDumpDir(); }
  std::pair<std::string, std::int64_t> extractRestartPolicyFromMetadata(
      const core::Metadata& metadata) const {
    return settings_.extractRestartPolicyFromMetadata(metadata);
  }
  // What Start loaded.
  std::string pluginDirectoryPath() const { return settings_.pluginDirectoryPath(); }
  std::int64_t heartbeatIntervalSecs() const { return settings_.heartbeatIntervalSecs(); }
  std::string defaultRestartPolicy() const { return settings_.defaultRestartPolicy(); }
  std::int64_t defaultRestartDelaySecs() const { return settings_.defaultRestartDelaySecs(); }
  const logging::RecordLimit& pluginRecordLimit() const { return settings_.pluginRecordLimit(); }
  const plugin_host::PluginLimits& pluginLimits() const { return settings_.pluginLimits(); }

  // Identities in the instance table, sorted.
  std::vector<std::string> runningInstanceIDs() const { return table_.runningInstanceIDs(); }
  std::vector<std::string> pluginStartOrder() const { return table_.pluginStartOrder(); }
  // Children started and not yet reaped.
  std::size_t spawnedChildCount() const { return table_.spawnedChildCount(); }
  // The first instance of the named plugin.
  std::shared_ptr<PluginInstance> isPluginRunning(const std::string& name) const {
    return table_.isPluginRunning(name);
  }
  // The upgrade of `name` that the plugin manager reported deferred, if any.
  std::optional<PendingUpgradeStatus> pendingUpgradeFor(const std::string& name) const {
    return pending_.pendingUpgradeFor(name);
  }

  // Health snapshots on "agent-health.v1.event"; nothing before Start.
  void publishHealthSnapshot() { health_.publishHealthSnapshot(); }

  // Restart policy and back-off.
  void ResetRestartStateForPlugin(const std::string& name) {
    restarts_.ResetRestartStateForPlugin(name);
  }
  void schedulePluginRestart(const std::shared_ptr<PluginInstance>& inst,
                             const std::string& restart_reason, const StopReason& cleanup_reason) {
    restarts_.schedulePluginRestart(inst, restart_reason, cleanup_reason);
  }
  // The back-off exponent of a name: 0 when it has no restart state.
  int restartBackoffExp(const std::string& name) const { return restarts_.restartBackoffExp(name); }

 private:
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
