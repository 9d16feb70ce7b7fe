#include "internal/modules/plugin_runtime/plugin_runtime.h"

#include <algorithm>
#include <utility>

#include "internal/base/gojson.h"
#include "internal/modules/plugin_runtime/control_records.h"
#include "internal/modules/plugin_runtime/control_reply.h"
#include "internal/shared/errors.h"

namespace belmoric::plugin_runtime {

PluginRuntime::PluginRuntime(PluginRuntimeOptions options)
    : env_(std::move(options)),
      onDemandQueue_(std::max<std::size_t>(1, env_.options.ondemand_queue_capacity)),
      hostTransitions_(makeHostTransitionRequests()) {}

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

base::Result<std::string> pluginsStoppedReply(const std::vector<std::string>& running) {
  base::gojson::Writer out;
  out.BeginObject().Key("all_stopped").Bool(running.empty());
  out.Key("stopped_plugins").BeginArray().EndArray();
  out.Key("running_plugins").BeginArray();
  for (const std::string& identity : running)
    out.String(identity);
  out.EndArray().EndObject();
  auto text = std::move(out).Finish();
  if (!text) return base::Fail(base::Wrap(text.error(), "failed to marshal plugin status"));
  return text;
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
  settings_.loadConfiguration();

  auto served = env_.bus->Serve(
      std::string(kControlExchange),
      [this](const std::string& exchange, const std::string& method, const std::string& caller,
             const core::Metadata& metadata, const std::string& payload) {
        return handleRpcRequest(exchange, method, caller, metadata, payload);
      });
  if (!served) {
    env_.logger.Error("error serving rpc handler", "exchange", kControlExchange, "error",
                      served.error());
    return base::Fail(base::Wrap(served.error(), "failed to serve plugin control RPC handler"));
  }
  env_.logger.Debug("serving rpc requests", "exchange", kControlExchange);

  startOnDemandDispatch(ctx);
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
      if (auto stopped = stopPluginDetailed(id, "shutdown"); !stopped) {
        env_.logger.Error("error stopping plugin during shutdown", "plugin_id", id, "error",
                          stopped.error());
      }
    }
    abandonUnterminatedExits();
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
    if (auto stopped = stopPluginDetailed(inst->InstanceID, "shutdown"); !stopped) {
      env_.logger.Error("error stopping plugin during shutdown", "plugin_id", inst->InstanceID,
                        "error", stopped.error());
    }
  }
}

void PluginRuntime::NotifyPluginWorkloadState(const std::string& plugin_id, bool busy,
                                              const std::string& workload_class,
                                              const std::string& detail) {
  workloads_.NotifyPluginWorkloadState(plugin_id, busy, workload_class, detail);
}

module::RpcHandlerTable PluginRuntime::GetRpcHandlers() {
  module::RpcHandlerTable table;
  table[std::string(kActionsExchange)] = hostTransitionRpcHandlers(hostTransitions_);
  return table;
}

core::RpcReply PluginRuntime::handleRpcRequest(const std::string& exchange,
                                               const std::string& method, const std::string& caller,
                                               const core::Metadata& metadata,
                                               const std::string& payload) {
  env_.logger.Debug("handling rpc request", "exchange", exchange, "method", method, "caller",
                    caller);
  if (method == "start") return handlePluginStartRequest(payload, metadata);
  if (method == "stop") return handlePluginStopRequest(payload);
  if (method == "stop_all_ordered") return handleStopAllOrderedRequest(payload, metadata);
  if (method == "start_all_ordered") return handleStartAllOrderedRequest(payload);
  if (method == "are_plugins_stopped") return handleArePluginsStoppedRequest();
  if (method == "get_plugin_instance_id") return handleGetPluginInstanceIDRequest(payload);
  if (method == "is_restart_scheduled") return handleIsRestartScheduledRequest(payload);
  if (method == "expected_host_transition") return handleExpectedHostTransitionRequest(caller);
  if (method == "get_workload_state") return handleGetWorkloadStateRequest(payload);
  if (method == "get_running_plugins") return handleGetRunningPluginsRequest();
  if (method == "set_pending_upgrade") return handleSetPendingUpgradeRequest(payload);
  if (method == "clear_pending_upgrade") return handleClearPendingUpgradeRequest(payload);
  env_.logger.Debug("unknown method topic", "method", method, "exchange", exchange);
  return ControlFailure(base::Errorf("unknown method topic: {}", method));
}

core::RpcReply PluginRuntime::handleArePluginsStoppedRequest() {
  const std::vector<std::string> running = table_.runningInstanceIDs();
  env_.logger.Debug("checking plugin status", "all_stopped", running.empty(), "running_count",
                    static_cast<std::int64_t>(running.size()), "running_plugins", running);
  auto status = pluginsStoppedReply(running);
  if (!status) {
    env_.logger.Error("failed to encode plugin status response", "error", status.error());
    return ControlFailure(status.error());
  }
  core::RpcReply reply;
  reply.payload = std::move(*status);
  return reply;
}

core::RpcReply PluginRuntime::handleStartAllOrderedRequest(const std::string& payload) {
  if (auto ordered = parseAutostartRequest(payload)) {
    env_.logger.Debug("received autostart request", "count",
                      static_cast<std::int64_t>(ordered->ordered_names.size()));
    return startAllOrdered(*ordered);
  }
  PluginListRequest request;
  if (!payload.empty()) {
    if (auto failure = decodePluginListRequest(payload, request)) {
      logging::LogDegradation(env_.logger, "plugin start request used default filters",
                              "request payload is invalid",
                              "inspect the plugin start request publisher",
                              "failed to parse plugin start request payload", failure);
    }
  }
  const std::vector<std::string> names = filterPluginList(request.only, request.except);
  if (!request.except.empty())
    env_.logger.Info("excluding plugins from start", "plugins", request.except);
  env_.logger.Debug("plugins to start", "count", static_cast<std::int64_t>(names.size()), "plugins",
                    names);
  if (names.empty()) env_.logger.Debug("no plugins to start");
  for (const std::string& name : names) {
    if (table_.isPluginRunning(name)) {
      env_.logger.Debug("plugin already running, skipping", "plugin", name);
      continue;
    }
    if (auto started = startPlugin(name, settings_.defaultRestartPolicy(),
                                   settings_.defaultRestartDelaySecs());
        !started) {
      env_.logger.Error("failed to start plugin", "plugin", name, "error", started.error());
    }
  }
  env_.logger.Info("plugins started", "count", static_cast<std::int64_t>(names.size()));
  core::RpcReply reply;
  reply.payload = "started";
  return reply;
}

std::vector<std::string> PluginRuntime::filterPluginList(const std::vector<std::string>& only,
                                                         const std::vector<std::string>& except) {
  std::vector<std::string> base = table_.pluginStartOrder();
  if (base.empty() && env_.agent_config) base = env_.agent_config->GetPlugins();
  auto contains = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::vector<std::string> kept;
  for (const std::string& name : base) {
    if (!only.empty() && !contains(only, name)) continue;
    if (contains(except, name)) continue;
    kept.push_back(name);
  }
  return kept;
}

}  // namespace belmoric::plugin_runtime
