/*
 * Builds the agent's modules and hands them to the registry one by one, stopping at the first
 * refusal. There is no rollback: modules accepted before the refused one stay registered. Modules
 * are only constructed and registered here, not started.
 */
#include "internal/modules/builtin/builtin.h"

#include <memory>
#include <vector>

#include "internal/logging/logger.h"
#include "internal/modules/agent_config/agent_config_module.h"
#include "internal/modules/agent_control/agent_control.h"
#include "internal/modules/config/config_module.h"
#include "internal/modules/logging_config/logging_config_module.h"
#include "internal/modules/plugin_manager/plugin_manager.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"
#include "internal/modules/power_events_controller/power_events_controller.h"
#include "internal/modules/scheduler/scheduler_module.h"
#include "internal/modules/signal_relay/signal_relay_module.h"
#include "internal/modules/streams_controller/streams_controller.h"

namespace belmoric::builtin {

base::Result<> RegisterBuiltinModules(module::Registry& registry) {
  // The whole list is constructed before the first registration. A second call on the same
  // registry builds ten new objects and fails on the first of them, the config module, because its
  // name is already taken.
  const std::vector<module::ModulePtr> modules = {
      std::make_shared<config_module::configModule>(),
      std::make_shared<logging_config::LoggingConfigModule>(),
      std::make_shared<plugin_manager::pluginManagerModule>(),
      std::make_shared<agent_control::agentControlModule>(),
      std::make_shared<streams_controller::StreamsController>(),
      std::make_shared<plugin_runtime::PluginRuntime>(),
      std::make_shared<signal_relay::signalRelayModule>(),
      std::make_shared<scheduler::SchedulerModule>(),
      std::make_shared<agent_config::AgentConfigModule>(),
      std::make_shared<power_events_controller::PowerEventsController>(),
  };
  for (const module::ModulePtr& module : modules) {
    if (auto registered = registry.Register(module); !registered) {
      // The failure is logged with the module's name as a field and also returned with the name
      // put into the text, so a caller can print the error as it is.
      logging::Default().Error("failed to register module", "module", module->Name(), "error",
                               registered.error());
      return base::Fail(base::Errorf("Failed to register module {}: {}", module->Name(),
                                     registered.error().Message()));
    }
  }
  return {};
}

}  // namespace belmoric::builtin
