/*
 * Brings the agent's modules up in a fixed order and takes them down again. For each name,
 * StartModules looks the module up in the registry, enters it in the table of active modules,
 * starts it and then registers its request handlers. Teardown, whether a rollback or StopModules,
 * takes the module out of that table, unregisters its handlers and then stops it. Errors during
 * teardown are logged and do not end it, while errors during start-up are returned to the caller.
 */
#include "internal/module/controller.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace belmoric::module {

namespace {

// The id under which handlers are registered and removed, such as "module.agent-core:scheduler";
// both sides must build it the same way.
std::string ModuleID(const std::string& name) {
  return "module." + name;
}

}  // namespace

Controller::Controller(std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::string agent_version, const Registry& registry)
    : msg_bus_(std::move(bus)),
      rpc_manager_(std::move(rpc_manager)),
      agent_config_(std::move(agent_config)),
      agent_version_(std::move(agent_version)),
      registry_(registry),
      logger_(logging::NewModuleLogger("agent-core:module-controller")) {}

base::Result<std::unique_ptr<Controller>> NewController(
    std::shared_ptr<core::MessageBus> bus, std::shared_ptr<core::RpcManagerInterface> rpc_manager,
    std::shared_ptr<const core::AgentConfigInterface> agent_config, std::string agent_version,
    const Registry& registry) {
  if (!rpc_manager) {
    return base::Fail(base::Error("Module Controller requires a valid RpcManager instance"));
  }
  return std::make_unique<Controller>(std::move(bus), std::move(rpc_manager),
                                      std::move(agent_config), std::move(agent_version), registry);
}

base::Result<> Controller::StartModules(const base::Context& ctx) {
  logger_.Debug("starting modules", "count", kStartOrder.size());
  for (std::string_view entry : kStartOrder) {
    std::string name(entry);
    if (auto why = ctx.Err()) {
      logger_.Info("module start-up cancelled", "next", name);
      return base::Fail(base::Wrapf(*why, "module start-up cancelled before {}", name));
    }
    std::optional<ModulePtr> found = registry_.Get(name);
    if (!found) {
      logger_.Error("required module not found in registry", "target", name);
      return base::Fail(base::Errorf("required module '{}' not registered", name));
    }
    const ModulePtr& module = *found;
    {
      base::MutexLock lock(mu_);
      if (active_modules_.contains(name)) {
        // Released early so that the warning is logged outside the lock. The `continue` also skips
        // handler registration for a module that is already active.
        lock.Unlock();
        logger_.Warn("duplicate module start ignored", "reason",
                     "module was already active when startup requested it again", "action",
                     "existing module remains active; inspect duplicate startup sequencing",
                     "target", name);
        continue;
      }
      // Entered before Start runs, so each failure path below has to take the entry out again.
      active_modules_.emplace(name, module);
    }

    if (auto started = startModule(ctx, name, module); !started) {
      logger_.Error("failed to start module", "target", name, "error", started.error());
      // A module whose Start failed is dropped without a call to Stop; only the modules before it
      // in the start order are stopped.
      takeActive(name);
      stopPreviouslyStartedModules(name);
      return base::Fail(base::Wrapf(started.error(), "failed to start module {}", name));
    }

    // Providing handlers is optional. They are registered only after Start has succeeded.
    auto* provider = dynamic_cast<RpcHandlerProvider*>(module.get());
    if (provider == nullptr) continue;
    if (auto registered = registerModuleHandlers(name, *provider); !registered) {
      // Unlike after a failed Start, this module is running, so it is stopped here. Its handlers
      // were already removed by registerModuleHandlers.
      takeActive(name);
      if (auto stopped = module->Stop(); !stopped) {
        logger_.Error("failed to stop module after handler registration failure", "target", name,
                      "error", stopped.error());
      }
      stopPreviouslyStartedModules(name);
      return registered;
    }
  }
  logger_.Debug("all modules started");
  return {};
}

base::Result<> Controller::startModule(const base::Context& ctx, const std::string& name,
                                       const ModulePtr& module) {
  // The configuration module also receives the agent version, which the common Start has no
  // parameter for, so it must be a ConfigModule.
  if (name == kConfigModuleName) {
    auto* config_module = dynamic_cast<ConfigModule*>(module.get());
    if (config_module == nullptr) {
      return base::Fail(
          base::Errorf("module '{}' does not implement required StartWithVersion method", name));
    }
    return config_module->StartWithVersion(ctx, name, msg_bus_, agent_config_, rpc_manager_,
                                           agent_version_);
  }
  return module->Start(ctx, name, msg_bus_, agent_config_, rpc_manager_);
}

base::Result<> Controller::registerModuleHandlers(const std::string& name,
                                                  RpcHandlerProvider& provider) {
  const std::string module_id = ModuleID(name);
  for (auto& [exchange, methods] : provider.GetRpcHandlers()) {
    for (auto& [method, handler] : methods) {
      auto registered = rpc_manager_->RegisterModuleHandler(module_id, exchange, method, handler);
      if (registered) continue;
      logger_.Error("failed to register rpc handler", "target", name, "exchange", exchange,
                    "method", method, "error", registered.error());
      // Goes through the module's whole handler list, including the one that just failed and those
      // not yet reached. A removal that fails for them is logged and changes nothing in the error
      // returned.
      unregisterModuleHandlers(name, provider);
      return base::Fail(
          base::Wrapf(registered.error(),
                      "failed to register RPC handler for module='{}' exchange='{}' method='{}'",
                      name, exchange, method));
    }
  }
  return {};
}

// Asks the provider for its handlers again instead of remembering what was registered, so the
// provider must still list the same exchanges and methods.
void Controller::unregisterModuleHandlers(const std::string& name, RpcHandlerProvider& provider) {
  const std::string module_id = ModuleID(name);
  for (const auto& [exchange, methods] : provider.GetRpcHandlers()) {
    for (const auto& [method, handler] : methods) {
      if (auto removed = rpc_manager_->UnregisterModuleHandler(module_id, exchange, method);
          !removed) {
        logger_.Error("failed to unregister rpc handler", "target", name, "exchange", exchange,
                      "method", method, "error", removed.error());
      }
    }
  }
}

void Controller::stopPreviouslyStartedModules(const std::string& failed) {
  logger_.Info("rolling back modules due to startup failure", "failed", failed);
  auto end = std::find(kStartOrder.begin(), kStartOrder.end(), failed);
  // Walks backwards from the entry just before `failed`: if "agent-core:plugin-manager" failed,
  // logging-config is stopped first and then config-module. If the first entry failed, the range
  // is empty and nothing is stopped.
  for (auto it = std::make_reverse_iterator(end); it != kStartOrder.rend(); ++it) {
    std::string name(*it);
    ModulePtr module = takeActive(name);
    if (!module) continue;
    if (auto* provider = dynamic_cast<RpcHandlerProvider*>(module.get())) {
      unregisterModuleHandlers(name, *provider);
    }
    if (auto stopped = module->Stop(); !stopped) {
      logger_.Error("failed to stop module during rollback", "target", name, "error",
                    stopped.error());
    }
  }
}

void Controller::StopModules() {
  // The names are collected under the lock and the modules stopped after it is released, so no
  // Stop runs with the lock held.
  std::vector<std::string> names;
  {
    base::MutexLock lock(mu_);
    for (std::string_view name : kStopOrder) {
      if (active_modules_.contains(std::string(name))) names.emplace_back(name);
    }
  }
  logger_.Info("stopping modules", "count", names.size());
  for (const std::string& name : names) {
    ModulePtr module = takeActive(name);
    if (!module) continue;
    if (auto* provider = dynamic_cast<RpcHandlerProvider*>(module.get())) {
      unregisterModuleHandlers(name, *provider);
    }
    // The module has already left the table, so a failed Stop is not retried by a later
    // StopModules, and the remaining modules are still stopped.
    if (auto stopped = module->Stop(); !stopped) {
      logger_.Error("failed to stop module", "target", name, "error", stopped.error());
    }
  }
  logger_.Info("all modules stopped");
}

// Lookup and removal happen under one lock, so an entry is handed out once and a second call for
// the name gets null. The returned pointer keeps the module alive while the caller unregisters and
// stops it.
ModulePtr Controller::takeActive(const std::string& name) {
  base::MutexLock lock(mu_);
  auto it = active_modules_.find(name);
  if (it == active_modules_.end()) return nullptr;
  ModulePtr module = std::move(it->second);
  active_modules_.erase(it);
  return module;
}

}  // namespace belmoric::module
