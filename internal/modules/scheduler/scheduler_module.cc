#include "internal/modules/scheduler/scheduler_module.h"

namespace belmoric::scheduler {

SchedulerModule::SchedulerModule()
    : ListenerModule(kModuleName, module::DatabaseReadySubscription(),
                     module::LogReceivedEvent(kModuleName)) {}

}  // namespace belmoric::scheduler
