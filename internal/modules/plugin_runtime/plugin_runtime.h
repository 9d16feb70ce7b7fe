#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/core/exchanges.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"

namespace belmoric::plugin_runtime {

inline constexpr std::string_view kModuleName = "agent-core:plugin-runtime";
inline constexpr std::string_view kControlExchange = core::kPluginControlExchange;
inline constexpr std::string_view kActionsExchange = core::kActionsExchange;

// Serves "plugin.v1.control" and offers the host-transition methods of "actions.v1.core".
// Launching plugins is not part of this module yet: it runs no plugin, so its table of running
// instances stays empty; "are_plugins_stopped" reports that, and every other method is refused as
// not implemented.
class PluginRuntime final : public module::Module, public module::RpcHandlerProvider {
 public:
  PluginRuntime();

  std::string Name() const override { return std::string(kModuleName); }
  // Requires the agent settings.
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  base::Result<> Stop() override { return {}; }
  module::RpcHandlerTable GetRpcHandlers() override;

 private:
  const logging::Logger logger_;
};

// The JSON answer of "are_plugins_stopped" for these running instances.
base::Result<std::string> pluginsStoppedReply(const std::vector<std::string>& running);

}  // namespace belmoric::plugin_runtime
