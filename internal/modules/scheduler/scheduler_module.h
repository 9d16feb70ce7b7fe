#pragma once

#include <string_view>

#include "internal/module/listener_module.h"

namespace belmoric::scheduler {

inline constexpr std::string_view kModuleName = "agent-core:scheduler";

// Takes in the ready events of the "database" plugin, on which the schedules are to be loaded. The
// cron scheduler and the schedule documents are not part of this module yet: for now it only
// receives the events.
class SchedulerModule final : public module::ListenerModule {
 public:
  SchedulerModule();
};

}  // namespace belmoric::scheduler
