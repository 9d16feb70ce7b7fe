#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/core/exchanges.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"

namespace belmoric::agent_control {

inline constexpr std::string_view kModuleName = "agent-core:agent-control";
inline constexpr std::string_view kControlExchange = core::kAgentControlExchange;
inline constexpr std::string_view kInternalExchange = core::kAgentInternalExchange;
// The plugin whose delete and archive requests remove the agent: the agent's link to the
// management backend.
inline constexpr std::string_view kGatewayPlugin = "api-gateway";

// What the handler of "agent.v1.control" works with; shared with the bus, which keeps the handler
// until it closes. The bus is held weakly: the handler lives inside it.
struct ControlState {
  std::weak_ptr<core::MessageBus> msgBus;
  logging::Logger logger = logging::NewModuleLogger(kModuleName);
  std::once_flag deleteOnce;
  std::once_flag archiveOnce;
};

// Serves "agent.v1.control": "stop" asks the agent to shut down, "delete" and "archive" to shut
// down and remove itself, "modify_log_level" changes log levels at once and keeps them in the
// override file.
class agentControlModule final : public module::Module {
 public:
  agentControlModule();
  ~agentControlModule() override;

  std::string Name() const override { return std::string(kModuleName); }
  // Uses only the context and the bus.
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  base::Result<> Stop() override;

 private:
  const std::shared_ptr<ControlState> state_;
  base::Signal stop_chan_;
  base::TaskGroup wg_;
};

// The handler of "agent.v1.control". The request metadata is not read; the reply metadata is
// always empty.
core::RpcReply handleRpcRequest(ControlState& state, const std::string& exchange,
                                const std::string& method, const std::string& caller,
                                const core::Metadata& metadata, const std::string& payload);

// Applies and persists the levels of one "modify_log_level" payload; every failure is logged only.
void handleModifyLogLevelRequest(const logging::Logger& logger, const std::string& payload);

}  // namespace belmoric::agent_control
