#include "internal/modules/plugin_runtime/plugin_runtime.h"

#include <utility>

#include "internal/base/gojson.h"
#include "internal/module/not_implemented.h"

namespace belmoric::plugin_runtime {

PluginRuntime::PluginRuntime() : logger_(logging::NewModuleLogger(kModuleName)) {}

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

base::Result<> PluginRuntime::Start(const base::Context&, const std::string&,
                                    std::shared_ptr<core::MessageBus> bus,
                                    std::shared_ptr<const core::AgentConfigInterface> agent_config,
                                    std::shared_ptr<core::RpcManagerInterface>) {
  if (!agent_config) return base::Fail(base::Error("plugin runtime module requires AgentConfig"));
  auto served = bus->Serve(
      std::string(kControlExchange),
      [refuse = module::NotImplementedHandler(logger_)](
          const std::string& exchange, const std::string& method, const std::string& caller,
          const core::Metadata& metadata, const std::string& payload) {
        if (method != "are_plugins_stopped") {
          return refuse(exchange, method, caller, metadata, payload);
        }
        core::RpcReply reply;
        // No plugin is ever launched here, so none is running.
        auto status = pluginsStoppedReply({});
        if (status) {
          reply.payload = std::move(*status);
        } else {
          reply.error = status.error();
        }
        return reply;
      });
  if (!served) {
    return base::Fail(base::Wrap(served.error(), "failed to serve plugin control RPC handler"));
  }
  logger_.Debug("started", "exchange", kControlExchange);
  return {};
}

module::RpcHandlerTable PluginRuntime::GetRpcHandlers() {
  module::RpcHandlerTable table;
  for (const char* method :
       {"prepare_host_transition", "query_host_transition", "restore_host_transition"}) {
    table[std::string(kActionsExchange)][method] = module::NotImplementedHandler(logger_);
  }
  return table;
}

}  // namespace belmoric::plugin_runtime
