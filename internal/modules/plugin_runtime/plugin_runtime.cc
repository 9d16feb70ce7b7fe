#include "internal/modules/plugin_runtime/plugin_runtime.h"

#include <algorithm>
#include <utility>

#include "internal/base/gojson.h"
#include "internal/modules/plugin_runtime/control_records.h"
#include "internal/modules/plugin_runtime/control_reply.h"
#include "internal/shared/errors.h"

namespace belmoric::plugin_runtime {

PluginRuntime::PluginRuntime(PluginRuntimeOptions options)
    : options_(std::move(options)),
      logger_(logging::NewModuleLogger(kModuleName)),
      onDemandQueue_(std::max<std::size_t>(1, options_.ondemand_queue_capacity)),
      hostTransitions_(makeHostTransitionRequests()) {}

PluginRuntime::~PluginRuntime() {
  // The module may be destroyed with the process's other statics, after logging is gone: the
  // controller has called Stop by then, and only what a failed stop left behind is ended here,
  // silently.
  std::map<std::string, std::shared_ptr<PluginInstance>> remaining;
  {
    std::lock_guard lock(pluginsMutex_);
    remaining.swap(runningPlugins_);
    for (const SpawnedChild& spawned : spawnedChildren_) {
      if (auto child = spawned.child.lock()) child->StopWaiting();
    }
  }
  for (const auto& [id, inst] : remaining) {
    (void)inst->Session->ForceClose();
    inst->StderrPipe->Stop();
    inst->GrpcServiceImpl->Stop();
    inst->GrpcServer->Shutdown(std::chrono::system_clock::now());
  }
  moduleStop_.Close();
  destroying_.Close();
  tasks_.Wait();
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
  moduleContext_ = ctx;
  messageBus_ = std::move(bus);
  agentConfig_ = std::move(agent_config);
  rpcManager_ = std::move(rpc_manager);
  if (!agentConfig_) return base::Fail(base::Error("plugin runtime module requires AgentConfig"));
  logger_.Debug("starting");
  loadConfiguration();

  auto served = messageBus_->Serve(
      std::string(kControlExchange),
      [this](const std::string& exchange, const std::string& method, const std::string& caller,
             const core::Metadata& metadata, const std::string& payload) {
        return handleRpcRequest(exchange, method, caller, metadata, payload);
      });
  if (!served) {
    logger_.Error("error serving rpc handler", "exchange", kControlExchange, "error",
                  served.error());
    return base::Fail(base::Wrap(served.error(), "failed to serve plugin control RPC handler"));
  }
  logger_.Debug("serving rpc requests", "exchange", kControlExchange);

  startOnDemandDispatch(ctx);
  tasks_.Go("health-publisher", [this, ctx] { runHealthPublisher(ctx); });
  tasks_.Go("plugin-runtime-watcher", [this, ctx] {
    auto first = base::WaitAny({&moduleStop_, &ctx.Done()});
    if (first == 0u) {
      logger_.Debug("stop signal received");
    } else {
      logger_.Debug("context cancelled, stop initiated externally");
    }
  });
  return {};
}

base::Result<> PluginRuntime::Stop() {
  std::call_once(stopOnce_, [this] {
    logger_.Info("plugin runtime shutting down");
    moduleStop_.Close();
    std::vector<std::string> order;
    {
      std::lock_guard lock(pluginsMutex_);
      stopping_ = true;
      order = pluginStartOrder_;
    }
    awaitWorkloadGraceForAllRunning();
    if (!order.empty()) {
      std::reverse(order.begin(), order.end());
      logger_.Debug("stopping plugins in reverse dependency order during shutdown", "order", order);
      stopByNameOrder(order);
    }
    // Instances that never registered and further instances of one name are missed by the
    // ordered pass; none of them may outlive the agent. Those listed with a planned stop survived
    // their kill.
    std::vector<std::string> missed;
    {
      std::lock_guard lock(pluginsMutex_);
      for (const auto& [id, inst] : runningPlugins_) {
        if (!inst->plannedStop()) missed.push_back(id);
      }
    }
    for (const std::string& id : missed) {
      logger_.Debug("stopping plugin during shutdown", "plugin_id", id);
      if (auto stopped = stopPluginDetailed(id, "shutdown"); !stopped) {
        logger_.Error("error stopping plugin during shutdown", "plugin_id", id, "error",
                      stopped.error());
      }
    }
    abandonUnterminatedExits();
    // Stops begun before this one (a refused registration's, a restart's) still log and touch the
    // instances: the runtime has stopped only when they have ended.
    tasks_.Wait();
    logger_.Info("plugin runtime stopped");
  });
  return {};
}

void PluginRuntime::stopByNameOrder(const std::vector<std::string>& order) {
  for (const std::string& name : order) {
    auto inst = isPluginRunning(name);
    // Listed with a planned stop: an earlier stop could not end it, and one more would only wait
    // out the same deadlines again.
    if (!inst || inst->plannedStop()) continue;
    logger_.Debug("stopping plugin during shutdown", "plugin", name, "plugin_id", inst->InstanceID);
    if (auto stopped = stopPluginDetailed(inst->InstanceID, "shutdown"); !stopped) {
      logger_.Error("error stopping plugin during shutdown", "plugin_id", inst->InstanceID, "error",
                    stopped.error());
    }
  }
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
  logger_.Debug("handling rpc request", "exchange", exchange, "method", method, "caller", caller);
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
  logger_.Debug("unknown method topic", "method", method, "exchange", exchange);
  return ControlFailure(base::Errorf("unknown method topic: {}", method));
}

core::RpcReply PluginRuntime::handleArePluginsStoppedRequest() {
  const std::vector<std::string> running = runningInstanceIDs();
  logger_.Debug("checking plugin status", "all_stopped", running.empty(), "running_count",
                static_cast<std::int64_t>(running.size()), "running_plugins", running);
  auto status = pluginsStoppedReply(running);
  if (!status) {
    logger_.Error("failed to encode plugin status response", "error", status.error());
    return ControlFailure(status.error());
  }
  core::RpcReply reply;
  reply.payload = std::move(*status);
  return reply;
}

core::RpcReply PluginRuntime::handleStartAllOrderedRequest(const std::string& payload) {
  if (auto ordered = parseAutostartRequest(payload)) {
    logger_.Debug("received autostart request", "count",
                  static_cast<std::int64_t>(ordered->ordered_names.size()));
    return startAllOrdered(*ordered);
  }
  PluginListRequest request;
  if (!payload.empty()) {
    if (auto failure = decodePluginListRequest(payload, request)) {
      logging::LogDegradation(logger_, "plugin start request used default filters",
                              "request payload is invalid",
                              "inspect the plugin start request publisher",
                              "failed to parse plugin start request payload", failure);
    }
  }
  const std::vector<std::string> names = filterPluginList(request.only, request.except);
  if (!request.except.empty())
    logger_.Info("excluding plugins from start", "plugins", request.except);
  logger_.Debug("plugins to start", "count", static_cast<std::int64_t>(names.size()), "plugins",
                names);
  if (names.empty()) logger_.Debug("no plugins to start");
  for (const std::string& name : names) {
    if (isPluginRunning(name)) {
      logger_.Debug("plugin already running, skipping", "plugin", name);
      continue;
    }
    if (auto started = startPlugin(name, defaultRestartPolicy_, defaultRestartDelaySecs_);
        !started) {
      logger_.Error("failed to start plugin", "plugin", name, "error", started.error());
    }
  }
  logger_.Info("plugins started", "count", static_cast<std::int64_t>(names.size()));
  core::RpcReply reply;
  reply.payload = "started";
  return reply;
}

std::vector<std::string> PluginRuntime::filterPluginList(const std::vector<std::string>& only,
                                                         const std::vector<std::string>& except) {
  std::vector<std::string> base;
  {
    std::lock_guard lock(pluginsMutex_);
    base = pluginStartOrder_;
  }
  if (base.empty() && agentConfig_) base = agentConfig_->GetPlugins();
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

std::vector<std::string> PluginRuntime::runningInstanceIDs() const {
  std::lock_guard lock(pluginsMutex_);
  std::vector<std::string> ids;
  for (const auto& [id, inst] : runningPlugins_)
    ids.push_back(id);
  return ids;
}

std::vector<std::string> PluginRuntime::pluginStartOrder() const {
  std::lock_guard lock(pluginsMutex_);
  return pluginStartOrder_;
}

std::shared_ptr<PluginInstance> PluginRuntime::isPluginRunning(const std::string& name) const {
  std::lock_guard lock(pluginsMutex_);
  for (const auto& [id, inst] : runningPlugins_) {
    if (inst->PluginName == name) return inst;
  }
  return nullptr;
}

}  // namespace belmoric::plugin_runtime
