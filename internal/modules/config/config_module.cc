/*
 * Runs the module that puts the settings store on the message bus. Both start variants keep the
 * bus, insist on a loaded store, write an agent version and end in serve, which registers the
 * request handler and then starts a watcher task. The watcher only logs whether the stop signal or
 * the context ended it. A version that cannot be stored is logged and startup goes on, whereas a
 * handler that cannot be served fails the start.
 */
#include "internal/modules/config/config_module.h"

#include <utility>

#include "internal/config/config.h"
#include "internal/configutil/protocol.h"
#include "internal/module/stop_wait.h"

namespace belmoric::config_module {

namespace {

base::Result<> requireLoadedStore() {
  if (config::IsLoaded()) return {};
  return base::Fail(base::Error(
      "global config not loaded - ensure config.LoadWithDefaults() is called before starting "
      "modules"));
}

}  // namespace

configModule::configModule() : logger_(logging::NewModuleLogger(kModuleName)) {}

// The signal must be closed before the wait: the watcher blocks until the signal or its context
// ends, so waiting first could hang. The task also uses this object's members and has to finish
// before they are destroyed. After an ordinary Stop both steps run a second time here.
configModule::~configModule() {
  stop_chan_.Close();
  tasks_.Wait();
}

// The name becomes part of the key: "database" with "1.2.3" is stored as
// "plugins.database.version".
base::Result<> configModule::SetPluginVersion(const std::string& plugin_name,
                                              const std::string& version) {
  return config::Set(fmt::format("plugins.{}.version", plugin_name), version);
}

base::Result<> configModule::StartWithVersion(const base::Context& ctx, const std::string&,
                                              std::shared_ptr<core::MessageBus> bus,
                                              std::shared_ptr<const core::AgentConfigInterface>,
                                              std::shared_ptr<core::RpcManagerInterface>,
                                              const std::string& agent_version) {
  msg_bus_ = std::move(bus);
  logger_.Debug("config module received agent version", "agent_version", agent_version);
  // Checked before the version is written and before serving, so without a loaded store the start
  // ends here with no handler registered.
  if (auto loaded = requireLoadedStore(); !loaded) return loaded;
  if (auto stored = config::Set("agent.version", agent_version); !stored) {
    logger_.Error("failed to set agent version", "error", stored.error());
  } else {
    logger_.Debug("stored agent version", "agent_version", agent_version);
  }
  return serve(ctx);
}

base::Result<> configModule::Start(const base::Context& ctx, const std::string&,
                                   std::shared_ptr<core::MessageBus> bus,
                                   std::shared_ptr<const core::AgentConfigInterface>,
                                   std::shared_ptr<core::RpcManagerInterface>) {
  msg_bus_ = std::move(bus);
  logger_.Debug("starting");
  if (auto loaded = requireLoadedStore(); !loaded) return loaded;
  if (auto stored = config::Set("agent.version", "unknown"); !stored) {
    logging::LogDegradation(
        logger_, "default agent version not stored",
        "configuration service rejected the startup placeholder version",
        "startup continues; later runtime version injection will retry the value",
        "default agent version storage failure details", stored.error());
  }
  return serve(ctx);
}

base::Result<> configModule::serve(const base::Context& ctx) {
  const std::string exchange(configutil::kConfigExchange);
  // The lambda captures a copy of the logger and not this object, because the exchange keeps
  // calling it after the module has stopped.
  auto served = msg_bus_->Serve(
      exchange, [logger = logger_](const std::string& exchange, const std::string& method,
                                   const std::string& requester, const core::Metadata& metadata,
                                   const std::string& payload) {
        return handleRpcRequest(logger, exchange, method, requester, metadata, payload);
      });
  if (!served) {
    logger_.Error("error serving rpc handler", "exchange", exchange, "error", served.error());
    return base::Fail(base::Wrap(served.error(), "failed to serve config RPC handler"));
  }
  logger_.Debug("config module ready");
  // Started only once serving has succeeded, so a failed start leaves no task behind. The context
  // is captured by value because the task outlives this call.
  tasks_.Go("config-module-watcher", [this, ctx] {
    if (module::WaitForStop(stop_chan_, ctx) == module::StopCause::kStopSignal) {
      logger_.Info("stop signal received");
    } else {
      logger_.Info("context cancelled, stop initiated externally");
    }
  });
  return {};
}

base::Result<> configModule::Stop() {
  logger_.Info("config module stopping");
  stop_chan_.Close();
  tasks_.Wait();
  return {};
}

}  // namespace belmoric::config_module
