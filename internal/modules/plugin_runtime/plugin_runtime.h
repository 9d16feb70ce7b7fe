#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bounded_queue.h"
#include "internal/base/context.h"
#include "internal/base/mono_clock.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/exchanges.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/grpc/server.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"
#include "internal/modules/plugin_runtime/control_records.h"
#include "internal/modules/plugin_runtime/health_publisher.h"
#include "internal/modules/plugin_runtime/health_snapshot.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_requests.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/ondemand_dispatch.h"
#include "internal/modules/plugin_runtime/pending_upgrades.h"
#include "internal/modules/plugin_runtime/plugin_events.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"
#include "internal/modules/plugin_runtime/plugin_versions.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/runtime_options.h"
#include "internal/modules/plugin_runtime/settings.h"
#include "internal/modules/plugin_runtime/workload.h"

namespace belmoric::plugin_runtime {

// How the exit watcher reads an exit it did not ask for: the stop reason of the release, the
// kind the restart policy is given, and the exit code.
struct ExitClass {
  StopReason reason;
  std::string kind;
  int code = 0;
};

// Owns every plugin process of the agent: launches them on request over their stdio sessions,
// supervises them, and stops and releases them.
//
// Tasks of instances refer to the runtime without owning it; the destructor ends what Stop left
// and joins them, so nothing outlives the record. The plugin host service objects get the
// runtime as their controller in the same non-owning way.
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
      const std::string& plugin_id, const PluginStreamFactory& factory) override;
  void NotifyPluginDraining(const std::string& plugin_id, const std::string& reason) override;
  void NotifyPluginOversizedMessage(const std::string& plugin_id, std::int64_t observed_bytes,
                                    std::int64_t limit_bytes) override;
  void NotifyPluginRpcStreamClosed(const std::string& plugin_id) override;
  void NotifyPluginWorkloadState(const std::string& plugin_id, bool busy,
                                 const std::string& workload_class,
                                 const std::string& detail) override;
  base::Result<> UpdateRestartPolicyFromManifest(
      const std::string& plugin_id, const ::plugin::v1::RestartPolicy* policy) override;

  std::shared_ptr<core::PluginStreamHandle> admitPluginRPCStreamAt(
      const std::string& plugin_id, const PluginStreamFactory& factory,
      base::MonoClock::time_point now);
  void notifyPluginRPCStreamClosedAt(const std::string& plugin_id, base::MonoClock::time_point now);

  // Launches. Each returns the identity of an instance that has registered.
  base::Result<std::string> StartPlugin(const std::string& name);
  base::Result<std::string> startPlugin(const std::string& name, const std::string& policy,
                                        std::int64_t delay_seconds);
  base::Result<std::string> startPluginWithVersion(const std::string& name,
                                                   const std::string& version, bool fallback,
                                                   const core::Metadata& metadata);
  base::Result<PluginFileInfo> resolvePluginVersion(const std::string& name,
                                                    const std::string& requested) const {
    return versions_.resolvePluginVersion(name, requested);
  }

  // Stops. stopPluginDetailed returns whether the process had to be killed.
  base::Result<> StopPlugin(const std::string& plugin_id);
  base::Result<bool> stopPluginDetailed(const std::string& plugin_id, const StopReason& reason);
  // What one stop came to. `forced` holds also beside an error: a plugin that outlived its
  // graceful deadline and then could not be killed was still forced.
  struct StopOutcome {
    bool forced = false;
    std::optional<base::Error> error;
  };
  StopOutcome stopInstance(const std::string& plugin_id, const StopReason& reason);
  // Stops, with reason "error", an instance that registered but reported that it failed to start
  // or never became ready; a stop that fails is logged.
  void stopNotReadyInstance(const std::string& name, const std::string& instance_id);

  // "plugin.v1.control".
  core::RpcReply handleRpcRequest(const std::string& exchange, const std::string& method,
                                  const std::string& caller, const core::Metadata& metadata,
                                  const std::string& payload);
  std::vector<std::string> filterPluginList(const std::vector<std::string>& only,
                                            const std::vector<std::string>& except);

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

  // Identities in the instance table, sorted.
  std::vector<std::string> runningInstanceIDs() const { return table_.runningInstanceIDs(); }
  std::vector<std::string> pluginStartOrder() const { return table_.pluginStartOrder(); }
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
  void ResetRestartStateForPlugin(const std::string& name);
  bool shouldRestartPlugin(const PluginInstance& inst, const std::string& kind, int code);
  void schedulePluginRestart(const std::shared_ptr<PluginInstance>& inst,
                             const std::string& restart_reason, const StopReason& cleanup_reason);
  // The back-off exponent of a name: 0 when it has no restart state.
  int restartBackoffExp(const std::string& name);
  // Whether a restart of the name is waiting out its delay or starting the plugin.
  bool restartScheduled(const std::string& name);
  void unscheduleRestart(const std::string& name);

  // The stream monitor: true once per disconnect, when its grace has expired.
  bool observePersistentRPCStreamDisconnect(PluginInstance& inst, base::MonoClock::time_point now);

  // The parallel stop, in the order of its phases.
  std::vector<std::shared_ptr<PluginInstance>> collectAndSignalPlugins(
      const std::set<std::string>& names);
  std::vector<std::shared_ptr<PluginInstance>> waitForGracefulExits(
      const std::vector<std::shared_ptr<PluginInstance>>& instances,
      std::chrono::nanoseconds deadline);
  void forceKillPlugins(const std::vector<std::shared_ptr<PluginInstance>>& instances,
                        std::chrono::nanoseconds deadline);
  void cleanupAllPluginsParallel(const std::vector<std::shared_ptr<PluginInstance>>& instances,
                                 std::chrono::nanoseconds deadline);
  // Runs the four phases for every instance of the named plugins, with the option deadlines.
  void stopPluginsParallel(const std::set<std::string>& names);

 private:
  struct Launch {
    std::string name;
    std::string identity;
    std::string otp;
    std::string path;
    std::string version;
    RestartPolicy policy;
  };
  struct RestartState {
    int BackoffExp = 0;
    // When an instance of the name last registered.
    std::optional<base::MonoClock::time_point> LastReadyAt;
  };
  // The runtime as host transitions see it.
  class HostTransitionAdapter;
  std::shared_ptr<hostTransitionRequests> makeHostTransitionRequests();

  base::Result<std::string> newIdentityPart(std::size_t length);
  base::Result<std::string> startPluginInternal(const std::string& name, const std::string& version,
                                                const std::string& entrypoint,
                                                RestartPolicy policy);
  base::Result<std::string> attemptFallbackStart(const std::string& name,
                                                 const core::Metadata& metadata);
  base::Result<std::string> launchCommonTail(Launch launch);
  base::Result<std::string> waitForPluginRegistration(const std::shared_ptr<PluginInstance>& inst);

  void startPluginMonitoringStdio(const std::shared_ptr<PluginInstance>& inst);
  void serveTask(const std::shared_ptr<PluginInstance>& inst);
  void exitWatcher(const std::shared_ptr<PluginInstance>& inst, const base::Signal& stderr_done);
  void armRPCStreamMonitor(const std::shared_ptr<PluginInstance>& inst,
                           base::MonoClock::time_point closed_at);
  void runRPCStreamMonitor(const std::shared_ptr<PluginInstance>& inst,
                           const base::Context& lifetime, std::shared_ptr<base::Signal> restored,
                           std::shared_ptr<base::Signal> done,
                           base::MonoClock::time_point deadline);
  void recoverPluginProcess(const std::shared_ptr<PluginInstance>& inst,
                            const base::Context& lifetime);
  // `scheduled` counts the restart as scheduled for as long as it is held.
  void runPluginRestart(const std::shared_ptr<PluginInstance>& old, std::chrono::nanoseconds delay,
                        const std::string& reason, std::shared_ptr<void> scheduled);
  // The time an instance of the name registered, for its restart back-off.
  void recordReady(const std::string& name);

  void cleanupPluginFast(const std::shared_ptr<PluginInstance>& inst, const StopReason& reason);

  void establishTerminalPluginStop(PluginInstance& inst);
  bool waitForProcessExit(const PluginInstance& inst, base::MonoClock::time_point deadline);
  void unregisterPluginRpc(const std::string& plugin_id, PluginInstance& inst);
  void cleanupPluginResourcesStdio(const std::string& plugin_id,
                                   const std::shared_ptr<PluginInstance>& inst, bool publish,
                                   const StopReason& reason);
  bool retainUnterminatedPlugin(const std::shared_ptr<PluginInstance>& inst,
                                const StopReason& reason);
  // At the end of the module's Stop: stops waiting for the exits of the plugins that survived
  // their kill, so that the shutdown ends; they stay unreaped, and listed when a stop retained
  // them.
  void abandonUnterminatedExits();
  // Held by each stop while it runs: the end of Stop lets go of the exits of survivors only once
  // every stop under way has given up on its process or seen it end.
  class StopUnderWay {
   public:
    explicit StopUnderWay(PluginRuntime& runtime);
    ~StopUnderWay();
    StopUnderWay(const StopUnderWay&) = delete;
    StopUnderWay& operator=(const StopUnderWay&) = delete;

   private:
    PluginRuntime& runtime_;
  };
  void awaitStopsUnderWay();
  void stopByNameOrder(const std::vector<std::string>& order);

  core::RpcReply handleStartAllOrderedRequest(const std::string& payload);
  core::RpcReply handleArePluginsStoppedRequest();
  core::RpcReply handlePluginStartRequest(const std::string& payload,
                                          const core::Metadata& metadata);
  core::RpcReply handlePluginStopRequest(const std::string& payload);
  core::RpcReply handleStopAllOrderedRequest(const std::string& payload,
                                             const core::Metadata& metadata);
  core::RpcReply handleGetPluginInstanceIDRequest(const std::string& payload);
  core::RpcReply handleIsRestartScheduledRequest(const std::string& payload);
  core::RpcReply handleExpectedHostTransitionRequest(const std::string& caller);
  core::RpcReply startAllOrdered(const AutostartRequest& request);
  // For each position of `ordered`, the names that the plugins after it require.
  std::vector<std::set<std::string>> buildRemainingRequires(
      const std::vector<std::string>& ordered);
  // Waits for the ready or start-failure event of `instance_id` on `socket`; only events that the
  // instance itself published count.
  base::Result<> waitForPluginReadyOnSocket(const std::string& instance_id,
                                            bus::socket::Socket& socket);
  void closeSocketNonBlocking(bus::socket::SocketPtr socket);
  core::RpcReply handleGetRunningPluginsRequest();
  core::RpcReply handleGetWorkloadStateRequest(const std::string& payload);
  core::RpcReply handleSetPendingUpgradeRequest(const std::string& payload);
  core::RpcReply handleClearPendingUpgradeRequest(const std::string& payload);
  // On-demand dispatch.
  enum class CommandFate { kForwardNow, kHandedOver };
  void startOnDemandDispatch(const base::Context& ctx);
  void processMessages(const base::Context& ctx);
  void handleMessage(const bus::socket::Message& message);
  // Makes sure a routable instance of the command's plugin runs. A command handed over is
  // forwarded, or dropped, by the start in flight it joined.
  base::Result<CommandFate> ensurePluginRunning(OnDemandCommand& command);
  base::Result<CommandFate> startPluginOnDemand(OnDemandCommand& command);
  // Under startingMu (`starting`): joins the start in flight of the command's plugin, if any.
  std::optional<base::Result<CommandFate>> joinStartInFlight(std::unique_lock<std::mutex>& starting,
                                                             OnDemandCommand& command,
                                                             logging::Message message);
  base::Result<> waitForPluginReady(const std::string& instance_id,
                                    base::Result<bus::socket::SocketPtr>& events);
  void logTopicInterests(const std::string& instance_id, const std::string& payload);
  void deliverOnDemandCommand(const OnDemandCommand& command);
  base::Result<> forwardCommand(const PluginRoute& route, const std::string& payload,
                                const core::Metadata& metadata);

  void handleStopPluginsSequential(const std::vector<std::string>& names);
  void handleStopPluginsParallel(const std::vector<std::string>& names);

  RuntimeEnv env_;
  RuntimeSettings settings_{env_};
  PluginVersions versions_{settings_, env_.logger};
  InstanceTable table_;
  PendingUpgrades pending_;
  WorkloadStates workloads_{env_, table_};
  HealthPublisher health_{env_, settings_, table_, pending_};
  PluginEvents events_{env_, health_};
  std::once_flag stopOnce_;

  std::mutex stopsMu_;
  std::condition_variable stopsIdle_;
  int stopsUnderWay_ = 0;

  std::mutex pluginRestartMu_;
  std::map<std::string, RestartState> pluginRestartState_;
  // Restarts per name between their scheduling and the end of their start.
  std::map<std::string, int> restartsScheduled_;

  // Received on-demand commands waiting for a worker.
  base::BoundedQueue<bus::socket::Message> onDemandQueue_;
  // On-demand starts in flight, by plugin name; taken before pluginsMutex_.
  std::mutex startingMu_;
  std::map<std::string, std::shared_ptr<OnDemandStart>> startingPlugins_;

  // Serves "actions.v1.core" and tells "expected_host_transition" what is expected.
  std::shared_ptr<hostTransitionRequests> hostTransitions_;
};

// The module as the registry takes it.
std::shared_ptr<PluginRuntime> NewPluginRuntimeModule(PluginRuntimeOptions options = {});

// The JSON answer of "are_plugins_stopped" for these running instances.
base::Result<std::string> pluginsStoppedReply(const std::vector<std::string>& running);

// The error of a start asked for before the module has its RPC manager.
base::Error RpcManagerMissing();

// The classification of an unplanned exit.
ExitClass classifyExit(const ChildExit& exit);

// The restart delay before jitter: `base_seconds` (10 when not positive) doubled `exponent` times
// (at most 20), never above 30 minutes.
std::chrono::seconds restartBackoffDelay(std::int64_t base_seconds, int exponent);

}  // namespace belmoric::plugin_runtime
