#include "internal/modules/plugin_runtime/plugin_runtime.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/file_path.h"

namespace belmoric::plugin_runtime {

// GCC 12 at -O3 takes the moved-from options' std::function members for uninitialised when it
// inlines their destructors here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
PluginRuntime::PluginRuntime() : PluginRuntime(PluginRuntimeOptions{}) {}
#pragma GCC diagnostic pop

PluginRuntime::PluginRuntime(PluginRuntimeOptions options)
    : env_(std::move(options)),
      hostTransitions_(
          newRuntimeHostTransitionRequests(env_, settings_,
                                           std::make_shared<RuntimeHostTransitions>(
                                               table_, starts_, stopper_, launcher_, restarts_))),
      control_(env_, settings_, versions_, table_, starts_, launcher_, stopper_, parallel_,
               restarts_, workloads_, pending_, health_, *hostTransitions_) {}

PluginRuntime::~PluginRuntime() {
  // The module may be destroyed with the process's other statics, after logging is gone: the
  // controller has called Stop by then, and only what a failed stop left behind is ended here,
  // silently.
  for (const auto& [id, inst] : table_.takeAllAtDestruction()) {
    (void)inst->Session->ForceClose();
    inst->StderrPipe->Stop();
    inst->GrpcServiceImpl->Stop();
    inst->GrpcServer->Shutdown(std::chrono::system_clock::now());
  }
  env_.module_stop.Close();
  env_.destroying.Close();
  env_.tasks.Wait();
}

std::shared_ptr<PluginRuntime> NewPluginRuntimeModule(PluginRuntimeOptions options) {
  return std::make_shared<PluginRuntime>(std::move(options));
}

base::Result<> PluginRuntime::Start(const base::Context& ctx, const std::string&,
                                    std::shared_ptr<core::MessageBus> bus,
                                    std::shared_ptr<const core::AgentConfigInterface> agent_config,
                                    std::shared_ptr<core::RpcManagerInterface> rpc_manager) {
  env_.module_context = ctx;
  env_.bus = std::move(bus);
  env_.agent_config = std::move(agent_config);
  env_.rpc_manager = std::move(rpc_manager);
  if (!env_.agent_config)
    return base::Fail(base::Error("plugin runtime module requires AgentConfig"));
  env_.logger.Debug("starting");
  settings_.loadConfiguration(env_.options.service_options);
  // Before anything can start a plugin: one that an earlier agent left running must not run
  // beside the one this agent starts.
  const std::string data_dir = settings_.dataDirectoryPath();
  env_.plugin_groups.open(
      data_dir.empty() ? "" : base::PathJoin(data_dir, std::string(kProcessGroupLedgerFile)),
      {.grace = settings_.groupStopGrace(), .kill_wait = env_.options.kill_wait});

  auto served = env_.bus->Serve(
      std::string(kControlExchange),
      [this](const std::string& exchange, const std::string& method, const std::string& caller,
             const core::Metadata& metadata, const std::string& payload) {
        return control_.handleRpcRequest(exchange, method, caller, metadata, payload);
      });
  if (!served) {
    env_.logger.Error("error serving rpc handler", "exchange", kControlExchange, "error",
                      served.error());
    return base::Fail(base::Wrap(served.error(), "failed to serve plugin control RPC handler"));
  }
  env_.logger.Debug("serving rpc requests", "exchange", kControlExchange);

  ondemand_.startOnDemandDispatch(ctx);
  env_.tasks.Go("health-publisher", [this, ctx] { health_.runHealthPublisher(ctx); });
  env_.tasks.Go("plugin-runtime-watcher", [this, ctx] {
    auto first = base::WaitAny({&env_.module_stop, &ctx.Done()});
    if (first == 0u) {
      env_.logger.Debug("stop signal received");
    } else {
      env_.logger.Debug("context cancelled, stop initiated externally");
    }
  });
  return {};
}

base::Result<> PluginRuntime::Stop() {
  std::call_once(stopOnce_, [this] {
    env_.logger.Info("plugin runtime shutting down");
    env_.module_stop.Close();
    std::vector<std::string> order = table_.beginStopping();
    workloads_.awaitWorkloadGraceForAllRunning();
    if (!order.empty()) {
      std::reverse(order.begin(), order.end());
      env_.logger.Debug("stopping plugins in reverse dependency order during shutdown", "order",
                        order);
      stopByNameOrder(order);
    }
    // Instances that never registered and further instances of one name are missed by the
    // ordered pass; none of them may outlive the agent. Those listed with a planned stop survived
    // their kill.
    for (const std::string& id : table_.idsWithoutPlannedStop()) {
      env_.logger.Debug("stopping plugin during shutdown", "plugin_id", id);
      if (auto stopped = stopper_.stopPluginDetailed(id, "shutdown"); !stopped) {
        env_.logger.Error("error stopping plugin during shutdown", "plugin_id", id, "error",
                          stopped.error());
      }
    }
    stopper_.abandonUnterminatedExits();
    // Stops begun before this one (a refused registration's, a restart's) still log and touch the
    // instances: the runtime has stopped only when they have ended.
    env_.tasks.Wait();
    env_.logger.Info("plugin runtime stopped");
  });
  return {};
}

void PluginRuntime::stopByNameOrder(const std::vector<std::string>& order) {
  for (const std::string& name : order) {
    auto inst = table_.isPluginRunning(name);
    // Listed with a planned stop: an earlier stop could not end it, and one more would only wait
    // out the same deadlines again.
    if (!inst || inst->plannedStop()) continue;
    env_.logger.Debug("stopping plugin during shutdown", "plugin", name, "plugin_id",
                      inst->InstanceID);
    if (auto stopped = stopper_.stopPluginDetailed(inst->InstanceID, "shutdown"); !stopped) {
      env_.logger.Error("error stopping plugin during shutdown", "plugin_id", inst->InstanceID,
                        "error", stopped.error());
    }
  }
}

module::RpcHandlerTable PluginRuntime::GetRpcHandlers() {
  module::RpcHandlerTable table;
  table[std::string(kActionsExchange)] = hostTransitionRpcHandlers(hostTransitions_);
  return table;
}

}  // namespace belmoric::plugin_runtime
