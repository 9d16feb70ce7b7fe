#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>

#include "internal/base/result.h"
#include "internal/cron/zone.h"

namespace belmoric::cron {

// How far Next looks ahead: long enough for every date that recurs at all (29 February can be
// eight years apart, across a century that is no leap year), short enough that an expression
// that never matches ("0 0 30 2 *") is answered at once.
inline constexpr int kSearchYears = 10;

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
};

// A parsed cron expression: wall-time fields in a zone, or a fixed interval.
class Schedule {
 public:
  using time_point = std::chrono::system_clock::time_point;

  static Schedule Fields(CronFields fields, Zone zone);
  // Every `interval` (whole seconds, at least one), counted from the anchor.
  static Schedule Every(std::chrono::seconds interval, Zone zone);

  // The first time strictly after `after` at which the schedule fires; none when nothing matches
  // within kSearchYears.
  std::optional<time_point> Next(time_point after) const;

  // An interval schedule that fires at `anchor` plus whole multiples of the interval. Without an
  // anchor, Next counts the interval from the time it is given. Field schedules ignore it.
  Schedule AnchoredAt(time_point anchor) const;

  const Zone& zone() const { return zone_; }
  bool is_interval() const { return interval_.has_value(); }

 private:
  Schedule(CronFields fields, std::optional<std::chrono::seconds> interval, Zone zone)
      : fields_(fields), interval_(interval), zone_(std::move(zone)) {}

  std::optional<time_point> NextFieldMatch(time_point after) const;
  std::optional<time_point> NextInterval(time_point after) const;
  bool DayMatches(const date::year_month_day& day, date::weekday weekday) const;

  CronFields fields_;
  std::optional<std::chrono::seconds> interval_;
  std::optional<time_point> anchor_;
  Zone zone_;
};

// Reads a cron text: an optional "TZ=<zone> " prefix, then five fields (minute, hour, day of
// month, month, day of week) or a descriptor (@yearly, @annually, @monthly, @weekly, @daily,
// @midnight, @hourly, "@every <duration>"). Fields without a prefix are read in `zone`.
base::Result<Schedule> ParseSchedule(std::string_view text, const Zone& zone);

}  // namespace belmoric::cron
