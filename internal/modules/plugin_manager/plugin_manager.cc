#include "internal/modules/plugin_manager/plugin_manager.h"

#include <utility>

#include "internal/config/file_io.h"
#include "internal/configutil/client.h"
#include "internal/module/not_implemented.h"

namespace belmoric::plugin_manager {

pluginManagerModule::pluginManagerModule()
    : pluginManagerModule(
          std::make_shared<AutostartTrigger>(logging::NewModuleLogger(kModuleName))) {}

pluginManagerModule::pluginManagerModule(std::shared_ptr<AutostartTrigger> autostart)
    : ListenerModule(kModuleName,
                     {.exchange = std::string(kEventExchange),
                      .prefixes = {std::string(kAutostartTopic)},
                      .subscribe_context = "failed to subscribe to autostart events"},
                     [autostart](const auto&) { autostart->Fire(); }),
      autostart_(std::move(autostart)) {}

base::Result<> pluginManagerModule::Start(
    const base::Context& ctx, const std::string& name, std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<const core::AgentConfigInterface> agent_config,
    std::shared_ptr<core::RpcManagerInterface> rpc_manager) {
  if (!agent_config || agent_config->GetPlugins().empty()) {
    return base::Fail(base::Error("no plugins configured (check config system)"));
  }
  std::string plugin_dir;
  if (auto read = configutil::Get(ctx, bus, "agent.plugin_dir", &plugin_dir); !read) {
    return base::Fail(base::Wrap(read.error(), "failed to get plugin directory"));
  }
  if (auto made = config::MakeDirectories(plugin_dir); !made) {
    return base::Fail(base::Wrap(made.error(), "failed to create plugin directory"));
  }
  logger().Debug("plugin directory ready", "plugin_dir", plugin_dir);
  autostart_->SetBus(bus);
  return ListenerModule::Start(ctx, name, std::move(bus), std::move(agent_config),
                               std::move(rpc_manager));
}

base::Result<> pluginManagerModule::Stop() {
  auto stopped = ListenerModule::Stop();
  autostart_->Wait();
  return stopped;
}

module::RpcHandlerTable pluginManagerModule::GetRpcHandlers() {
  module::RpcHandlerTable table;
  table[std::string(kActionsExchange)]["discover_plugin_updates"] =
      module::NotImplementedHandler(logger());
  return table;
}

}  // namespace belmoric::plugin_manager
