#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/agent_config_interface.h"
#include "internal/core/message_bus.h"
#include "internal/core/rpc_handler.h"
#include "internal/core/rpc_manager_interface.h"

namespace belmoric::module {

// The agent's internal services. A module owns the sockets it opens and the tasks it starts:
// Stop ends and joins them. Start must not block beyond setting itself up.
//
// Everything handed to Start is shared with the module, so that a module left running (a start-up
// that ends early leaves the modules already started as they are) never reaches freed objects.
// The agent settings may be null.
class Module {
 public:
  virtual ~Module() = default;

  // "agent-core:" followed by a short name; the key of the registry.
  virtual std::string Name() const = 0;
  virtual base::Result<> Start(const base::Context& ctx, const std::string& name,
                               std::shared_ptr<core::MessageBus> bus,
                               std::shared_ptr<const core::AgentConfigInterface> agent_config,
                               std::shared_ptr<core::RpcManagerInterface> rpc_manager) = 0;
  virtual base::Result<> Stop() = 0;
};

using ModulePtr = std::shared_ptr<Module>;

// The configuration service module: the one module started with the agent's version.
class ConfigModule : public Module {
 public:
  virtual base::Result<> SetPluginVersion(const std::string& plugin_name,
                                          const std::string& version) = 0;
  virtual base::Result<> StartWithVersion(
      const base::Context& ctx, const std::string& name, std::shared_ptr<core::MessageBus> bus,
      std::shared_ptr<const core::AgentConfigInterface> agent_config,
      std::shared_ptr<core::RpcManagerInterface> rpc_manager, const std::string& agent_version) = 0;
};

// Exchange name to method name to handler.
using RpcHandlerTable = std::map<std::string, std::map<std::string, core::RpcHandlerFunc>>;

// Offered by a module whose request handlers the controller registers with the RPC manager after
// its start and removes before its stop.
class RpcHandlerProvider {
 public:
  virtual ~RpcHandlerProvider() = default;
  virtual RpcHandlerTable GetRpcHandlers() = 0;
};

}  // namespace belmoric::module
