#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/result.h"
#include "internal/cron/zone.h"

namespace belmoric::cron {

// The Gregorian calendar, weekdays and leap years alike, repeats every 400 years: a search of
// that length that finds no matching day shows that none will ever come.
inline constexpr date::days kCalendarCycle{146097};

// The five cron fields as sets of the values that match.
struct CronFields {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1-31
  std::bitset<13> months;         // 1-12
  std::bitset<7> days_of_week;    // 0 = Sunday
  // A day field that begins with "*" or "?" leaves the day to the other field; when both days
  // are restricted, a day matching either one matches.
  bool any_day_of_month = false;
  bool any_day_of_week = false;
  // The minute or the hour field is a wildcard or a step. When the clocks fall back, such a job
  // runs at every match of the repeated wall times as well, and when the wall clock is set back a
  // little it runs again at the times it passes a second time; a job with a fixed hour and minute
  // (values, lists or ranges) runs at each wall time once.
  bool wildcard_time = false;
};

// A parsed cron expression: wall-time fields in a zone, or a fixed interval.
class Schedule {
 public:
  using time_point = std::chrono::system_clock::time_point;

  static Schedule Fields(CronFields fields, Zone zone);
  // Every `interval` (whole seconds, at least one), counted from the anchor.
  static Schedule Every(std::chrono::seconds interval, Zone zone);

  // The first time strictly after `after` at which the schedule fires; none when nothing matches
  // before the end of the clock's range (in 2262). A wall time that a spring-forward skips fires
  // once, at the instant the clocks jump past it.
  std::optional<time_point> Next(time_point after) const;

  // An interval schedule that fires at `anchor` plus whole multiples of the interval. Without an
  // anchor, Next counts the interval from the time it is given. Field schedules ignore it.
  Schedule AnchoredAt(time_point anchor) const;

  const Zone& zone() const { return zone_; }
  // The same fields, or interval and anchor, in `zone`.
  Schedule InZone(Zone zone) const;
  bool is_interval() const { return interval_.has_value(); }
  // Fields whose minute and hour are both fixed (CronFields::wildcard_time).
  bool is_fixed_time() const { return !interval_ && !fields_.wildcard_time; }

 private:
  Schedule(CronFields fields, std::optional<std::chrono::seconds> interval, Zone zone)
      : fields_(fields), interval_(interval), zone_(std::move(zone)) {}

  std::optional<time_point> NextFieldMatch(time_point after) const;
  std::optional<time_point> NextInterval(time_point after) const;
  // The first matching wall time at or after `from` and before `until`.
  std::optional<date::local_seconds> NextWall(date::local_seconds from,
                                              date::local_seconds until) const;
  // The days of `month` that the day fields match: bit d for day d.
  std::uint32_t MatchingDays(date::year_month month) const;
  // The first matching time of day at or after `from`.
  std::optional<std::chrono::minutes> FirstTimeOfDay(std::chrono::minutes from) const;

  CronFields fields_;
  std::optional<std::chrono::seconds> interval_;
  std::optional<time_point> anchor_;
  Zone zone_;
};

// Reads a cron text: an optional "TZ=<zone> " prefix, then five fields (minute, hour, day of
// month, month, day of week) or a descriptor (@yearly, @annually, @monthly, @weekly, @daily,
// @midnight, @hourly, "@every <duration>"). Fields without a prefix are read in `zone`, and
// "TZ=Local" in `local` when it is given, else in the zone LoadHostZone reads.
base::Result<Schedule> ParseSchedule(std::string_view text, const Zone& zone,
                                     const Zone* local = nullptr);

}  // namespace belmoric::cron
