#pragma once

#include <memory>
#include <string>

#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/core/request_errors.h"
#include "internal/core/rpc_handler.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"

namespace belmoric::config_module {

inline constexpr std::string_view kModuleName = "agent-core:config-module";

// The texts requesters see when the service refuses a request.
inline const base::Error& errConfigKeyNotFound = core::ErrConfigKeyNotFound;
inline const base::Error errConfigInvalidInput("invalid input");
inline const base::Error errConfigInternal("internal error");

// Makes the process-wide settings store available on "config.v1.service": "get" answers a key's
// value as YAML, "set" stores a YAML value in the run-time layer, "delete" removes a key.
//
// The exchange keeps answering after Stop, until the bus is closed.
class configModule final : public module::ConfigModule {
 public:
  configModule();
  ~configModule() override;

  std::string Name() const override { return std::string(kModuleName); }
  base::Result<> SetPluginVersion(const std::string& plugin_name,
                                  const std::string& version) override;
  // Stores "unknown" as the agent version; the controller uses StartWithVersion instead.
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  base::Result<> StartWithVersion(const base::Context& ctx, const std::string& name,
                                  std::shared_ptr<core::MessageBus> bus,
                                  std::shared_ptr<const core::AgentConfigInterface> agent_config,
                                  std::shared_ptr<core::RpcManagerInterface> rpc_manager,
                                  const std::string& agent_version) override;
  base::Result<> Stop() override;

 private:
  base::Result<> serve(const base::Context& ctx);

  std::shared_ptr<core::MessageBus> msg_bus_;
  base::Signal stop_chan_;
  const logging::Logger logger_;
  base::TaskGroup tasks_;
};

// The handler served on "config.v1.service".
core::RpcReply handleRpcRequest(const logging::Logger& logger, const std::string& exchange,
                                const std::string& method, const std::string& requester,
                                const core::Metadata& metadata, const std::string& payload);

}  // namespace belmoric::config_module
