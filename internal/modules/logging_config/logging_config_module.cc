#include "internal/modules/logging_config/logging_config_module.h"

namespace belmoric::logging_config {

LoggingConfigModule::LoggingConfigModule()
    : ListenerModule(kModuleName, module::DatabaseReadySubscription(),
                     module::LogReceivedEvent(kModuleName)) {}

}  // namespace belmoric::logging_config
