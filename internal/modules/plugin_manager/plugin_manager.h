#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/exchanges.h"
#include "internal/module/listener_module.h"
#include "internal/module/module.h"
#include "internal/modules/plugin_manager/autostart_trigger.h"

namespace belmoric::plugin_manager {

inline constexpr std::string_view kModuleName = "agent-core:plugin-manager";
inline constexpr std::string_view kActionsExchange = core::kActionsExchange;
inline constexpr std::string_view kEventExchange = core::kPluginEventExchange;
inline constexpr std::string_view kAutostartTopic = "autostart.begin";

// Checks at start that plugins are configured and that the plugin directory exists, offers
// "discover_plugin_updates" on "actions.v1.core" and listens for "autostart.begin".
//
// The autostart listener subscribes before Start returns: the agent announces the end of its
// start-up right after the last module has started, and a publication reaches only subscribers
// already connected. Each autostart event asks the plugin runtime to start the configured
// plugins; installing plugins is not part of this module yet, and update discovery is refused as
// not implemented.
class pluginManagerModule final : public module::ListenerModule, public module::RpcHandlerProvider {
 public:
  pluginManagerModule();

  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  // Also waits for an autostart request under way.
  base::Result<> Stop() override;
  module::RpcHandlerTable GetRpcHandlers() override;

 private:
  explicit pluginManagerModule(std::shared_ptr<AutostartTrigger> autostart);

  const std::shared_ptr<AutostartTrigger> autostart_;
};

}  // namespace belmoric::plugin_manager
