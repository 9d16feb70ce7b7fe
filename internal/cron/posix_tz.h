#pragma once

#include <date/date.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::cron {

// The zone rule of a TZ string ("EST5EDT,M3.2.0,M11.1.0"), which a zone file carries for every
// instant past its last listed transition.
class PosixTzRule {
 public:
  static base::Result<PosixTzRule> Parse(std::string_view text);

  // The offset from UTC (east positive) in force at `instant`.
  std::chrono::seconds OffsetAt(date::sys_seconds instant) const;
  // The offset changes in the course of a year: the rule has daylight saving time.
  bool has_daylight() const { return daylight_.has_value(); }

  // The instants, around `instant`, between which the rule keeps the offset it has there: its
  // transitions, and the new years of its standard time, at which it turns to the next year's
  // dates.
  struct Bounds {
    date::sys_seconds begin;
    date::sys_seconds end;  // exclusive
  };
  Bounds BoundsAt(date::sys_seconds instant) const;

  // One end of daylight saving time in a year: a day, and a wall time on it that may lie
  // outside 0-24 h.
  struct Transition {
    enum class Kind { kJulianNoLeap, kZeroBasedDay, kMonthWeekDay };
    Kind kind = Kind::kMonthWeekDay;
    unsigned day = 0;    // Jn: 1-365; n: 0-365; Mm.w.d: d, 0 = Sunday
    unsigned week = 0;   // Mm.w.d: 1-5, 5 = the last
    unsigned month = 0;  // Mm.w.d: 1-12
    std::chrono::seconds time = std::chrono::hours(2);
  };

 private:
  struct Daylight {
    std::chrono::seconds offset;
    Transition start;  // read in standard time
    Transition end;    // read in daylight saving time
  };

  bool InDaylight(date::sys_seconds instant) const;

  std::chrono::seconds standard_{0};
  std::optional<Daylight> daylight_;
};

}  // namespace belmoric::cron
