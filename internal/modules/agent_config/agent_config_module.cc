#include "internal/modules/agent_config/agent_config_module.h"

namespace belmoric::agent_config {

AgentConfigModule::AgentConfigModule()
    : ListenerModule(kModuleName, module::DatabaseReadySubscription(),
                     module::LogReceivedEvent(kModuleName)) {}

}  // namespace belmoric::agent_config
