#include "internal/modules/scheduler/wall_time.h"

#include <fmt/format.h>

namespace belmoric::scheduler {

std::string ZoneText(base::Clock::time_point time, const cron::Zone& zone) {
  const std::chrono::sys_seconds instant = WholeSeconds(time);
  const auto local = zone.ToLocal(date::sys_seconds(instant.time_since_epoch()));
  const std::chrono::seconds offset = local.time_since_epoch() - instant.time_since_epoch();
  // The wall time written as if it were UTC, then the "Z" replaced by the offset.
  std::string text = UTCText(instant + offset);
  if (offset == std::chrono::seconds(0)) return text;
  text.pop_back();
  const auto minutes = std::chrono::abs(std::chrono::duration_cast<std::chrono::minutes>(offset));
  text += fmt::format("{}{:02}:{:02}", offset < std::chrono::seconds(0) ? '-' : '+',
                      minutes.count() / 60, minutes.count() % 60);
  return text;
}

}  // namespace belmoric::scheduler
