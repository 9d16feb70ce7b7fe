#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"
#include "internal/module/registry.h"

namespace belmoric::module {

inline constexpr std::string_view kConfigModuleName = "agent-core:config-module";

// The fixed order in which the agent's modules start.
inline constexpr std::array<std::string_view, 10> kStartOrder = {
    "agent-core:config-module", "agent-core:logging-config",     "agent-core:plugin-manager",
    "agent-core:agent-control", "agent-core:streams-controller", "agent-core:plugin-runtime",
    "agent-core:signal-relay",  "agent-core:scheduler",          "agent-core:agent-config",
    "agent-core:power-events",
};

// The start order reversed, except that the plugin runtime stops before the signal relay: its
// plugins may still be sending signals while they stop.
inline constexpr std::array<std::string_view, 10> kStopOrder = {
    "agent-core:power-events",   "agent-core:agent-config",   "agent-core:scheduler",
    "agent-core:plugin-runtime", "agent-core:signal-relay",   "agent-core:streams-controller",
    "agent-core:agent-control",  "agent-core:plugin-manager", "agent-core:logging-config",
    "agent-core:config-module",
};

// Starts the registered modules in the start order and stops them in the stop order, registering
// the request handlers of the modules that provide some with the RPC manager.
//
// StartModules and StopModules run on one task; the table of active modules is locked only while
// it is read or changed, never across a module's Start or Stop or a call to the RPC manager.
class Controller {
 public:
  // Use NewController. The registry must outlive the controller.
  Controller(std::shared_ptr<core::MessageBus> bus,
             std::shared_ptr<core::RpcManagerInterface> rpc_manager,
             std::shared_ptr<const core::AgentConfigInterface> agent_config,
             std::string agent_version, const Registry& registry);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // A failed start or handler registration stops the modules started before, in reverse start
  // order; a module missing from the registry ends start-up at once and leaves the earlier
  // modules running. Once `ctx` has ended no further module starts: start-up ends with the
  // context's error and leaves the started modules running for the caller's StopModules.
  base::Result<> StartModules(const base::Context& ctx);
  // Stops every active module in the stop order, removing its request handlers first.
  void StopModules();

 private:
  base::Result<> startModule(const base::Context& ctx, const std::string& name,
                             const ModulePtr& module);
  base::Result<> registerModuleHandlers(const std::string& name, RpcHandlerProvider& provider);
  void unregisterModuleHandlers(const std::string& name, RpcHandlerProvider& provider);
  void stopPreviouslyStartedModules(const std::string& failed);
  // Removes the name from the active modules; the module when it was there.
  ModulePtr takeActive(const std::string& name) BELMORIC_EXCLUDES(mu_);

  base::Mutex mu_;
  std::map<std::string, ModulePtr> active_modules_ BELMORIC_GUARDED_BY(mu_);
  const std::shared_ptr<core::MessageBus> msg_bus_;
  const std::shared_ptr<core::RpcManagerInterface> rpc_manager_;
  const std::shared_ptr<const core::AgentConfigInterface> agent_config_;
  const std::string agent_version_;
  const Registry& registry_;
  const logging::Logger logger_;
};

// A controller over the given registry (the process-wide one by default). The RPC manager is
// required: without one the error is "Module Controller requires a valid RpcManager instance".
base::Result<std::unique_ptr<Controller>> NewController(
    std::shared_ptr<core::MessageBus> bus, std::shared_ptr<core::RpcManagerInterface> rpc_manager,
    std::shared_ptr<const core::AgentConfigInterface> agent_config, std::string agent_version,
    const Registry& registry = DefaultRegistry());

}  // namespace belmoric::module
