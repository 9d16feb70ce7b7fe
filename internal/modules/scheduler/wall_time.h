#pragma once

#include <chrono>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/rfc3339.h"
#include "internal/cron/zone.h"

namespace belmoric::scheduler {

// Schedule times are whole seconds: firings, last-fired times and catch-up decisions.
inline std::chrono::sys_seconds WholeSeconds(base::Clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time);
}

inline std::string UTCText(std::chrono::sys_seconds time) {
  return base::FormatRFC3339(time, base::TimeZone::kUTC);
}

// RFC 3339 in `zone`, with the zone's offset at that instant.
std::string ZoneText(base::Clock::time_point time, const cron::Zone& zone);

}  // namespace belmoric::scheduler
