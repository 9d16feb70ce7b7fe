#include "internal/cron/schedule.h"

namespace belmoric::cron {
namespace {

using Clock = std::chrono::system_clock;

// `instant` in the nanosecond time points of the interface, or none past their range.
std::optional<Clock::time_point> Representable(date::sys_seconds instant) {
  constexpr auto kLast = date::floor<std::chrono::seconds>(Clock::time_point::max());
  constexpr auto kFirst = date::ceil<std::chrono::seconds>(Clock::time_point::min());
  if (instant > kLast || instant < kFirst) return std::nullopt;
  return Clock::time_point(instant);
}

}  // namespace

Schedule Schedule::Fields(CronFields fields, Zone zone) {
  return Schedule(fields, std::nullopt, std::move(zone));
}

Schedule Schedule::Every(std::chrono::seconds interval, Zone zone) {
  return Schedule(CronFields{}, std::max(interval, std::chrono::seconds(1)), std::move(zone));
}

Schedule Schedule::AnchoredAt(time_point anchor) const {
  Schedule anchored = *this;
  anchored.anchor_ = anchor;
  return anchored;
}

std::optional<Schedule::time_point> Schedule::Next(time_point after) const {
  return interval_ ? NextInterval(after) : NextFieldMatch(after);
}

std::optional<Schedule::time_point> Schedule::NextInterval(time_point after) const {
  const time_point anchor = anchor_.value_or(after);
  const auto step = std::chrono::duration_cast<time_point::duration>(*interval_).count();
  // Runs fall on the anchor plus one or more whole intervals.
  std::int64_t periods = 1;
  if (after > anchor) periods = (after - anchor).count() / step + 1;
  std::int64_t offset = 0;
  std::int64_t next = 0;
  if (__builtin_mul_overflow(periods, step, &offset) ||
      __builtin_add_overflow(anchor.time_since_epoch().count(), offset, &next)) {
    return std::nullopt;
  }
  return time_point(time_point::duration(next));
}

bool Schedule::DayMatches(const date::year_month_day& day, date::weekday weekday) const {
  const bool month_day = fields_.days_of_month[static_cast<unsigned>(day.day())];
  const bool week_day = fields_.days_of_week[weekday.c_encoding()];
  if (fields_.any_day_of_month || fields_.any_day_of_week) return month_day && week_day;
  return month_day || week_day;
}

std::optional<Schedule::time_point> Schedule::NextFieldMatch(time_point after) const {
  date::local_days day =
      date::floor<date::days>(zone_.ToLocal(date::floor<std::chrono::seconds>(after)));
  const date::local_days last_day = day + date::days(366 * kSearchYears);
  while (day <= last_day) {
    const date::year_month_day ymd(day);
    if (!fields_.months[static_cast<unsigned>(ymd.month())]) {
      date::year_month month = ymd.year() / ymd.month();
      month += date::months(1);
      day = date::local_days(month / 1);
      continue;
    }
    if (DayMatches(ymd, date::weekday(day))) {
      for (int hour = 0; hour < 24; ++hour) {
        if (!fields_.hours[hour]) continue;
        for (int minute = 0; minute < 60; ++minute) {
          if (!fields_.minutes[minute]) continue;
          const date::local_seconds wall =
              day + std::chrono::hours(hour) + std::chrono::minutes(minute);
          // Wall times in a spring-forward gap do not occur; those in a fall-back overlap occur
          // once, at their first instant.
          const auto instant = zone_.FirstInstant(wall);
          if (!instant || *instant <= after) continue;
          return Representable(*instant);
        }
      }
    }
    day += date::days(1);
  }
  return std::nullopt;
}

}  // namespace belmoric::cron
