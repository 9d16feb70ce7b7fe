#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/logger.h"

namespace belmoric::power_events_controller {

// "power_events.<event>.<setting>".
std::string powerEventKey(std::string_view event, std::string_view setting);

// The boolean setting of an event (a boolean, or text spelling one), or `fallback` when it is
// unset or unreadable, which is logged.
bool boolPowerEventConfig(const logging::Logger& logger, std::string_view event,
                          std::string_view setting, bool fallback);

// The plugins an event leaves running: a list (its texts), or a comma-separated text; none when
// the setting is of another kind, which is logged.
std::vector<std::string> getKeepRunningPlugins(const logging::Logger& logger,
                                               std::string_view event);

// How often the resume detector compares the wall clock with its last tick: the whole seconds of
// "power_events.resume.check_interval_seconds", or `fallback` when it is unset or is no number
// of seconds above zero and below `resume_threshold`, which is logged.
std::chrono::nanoseconds resumeCheckInterval(const logging::Logger& logger,
                                             std::chrono::nanoseconds fallback,
                                             std::chrono::nanoseconds resume_threshold);

}  // namespace belmoric::power_events_controller
