#include "internal/cron/schedule.h"

#include <algorithm>
#include <bit>

namespace belmoric::cron {
namespace {

using Clock = std::chrono::system_clock;

// The last whole second that the clock's nanosecond time points can hold.
constexpr date::sys_seconds kLastInstant =
    date::floor<std::chrono::seconds>(Clock::time_point::max());

// No zone has ever turned its clocks back by a day or more.
constexpr date::days kLongestFallBack(1);

// `instant` in the nanosecond time points of the interface, or none past their range.
std::optional<Clock::time_point> Representable(date::sys_seconds instant) {
  constexpr auto kFirst = date::ceil<std::chrono::seconds>(Clock::time_point::min());
  if (instant > kLastInstant || instant < kFirst) return std::nullopt;
  return Clock::time_point(instant);
}

date::local_seconds Local(date::sys_seconds instant, std::chrono::seconds offset) {
  return date::local_seconds(instant.time_since_epoch() + offset);
}

date::sys_seconds Instant(date::local_seconds wall, std::chrono::seconds offset) {
  return date::sys_seconds(wall.time_since_epoch() - offset);
}

}  // namespace

Schedule Schedule::Fields(CronFields fields, Zone zone) {
  return Schedule(fields, std::nullopt, std::move(zone));
}

Schedule Schedule::InZone(Zone zone) const {
  Schedule moved = *this;
  moved.zone_ = std::move(zone);
  return moved;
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

std::uint32_t Schedule::MatchingDays(date::year_month month) const {
  const unsigned last = static_cast<unsigned>((month / date::last).day());
  const unsigned first_weekday = date::weekday(date::local_days(month / 1)).c_encoding();
  std::uint32_t month_days = 0;
  std::uint32_t week_days = 0;
  for (unsigned day = 1; day <= last; ++day) {
    if (fields_.days_of_month[day]) month_days |= std::uint32_t{1} << day;
    if (fields_.days_of_week[(first_weekday + day - 1) % 7]) week_days |= std::uint32_t{1} << day;
  }
  if (fields_.any_day_of_month || fields_.any_day_of_week) return month_days & week_days;
  return month_days | week_days;
}

std::optional<std::chrono::minutes> Schedule::FirstTimeOfDay(std::chrono::minutes from) const {
  constexpr int kMinutesPerDay = 24 * 60;
  for (int minute = static_cast<int>(from.count()); minute < kMinutesPerDay; ++minute) {
    if (fields_.hours[minute / 60] && fields_.minutes[minute % 60]) {
      return std::chrono::minutes(minute);
    }
  }
  return std::nullopt;
}

std::optional<date::local_seconds> Schedule::NextWall(date::local_seconds from,
                                                      date::local_seconds until) const {
  until = std::min(until, from + kCalendarCycle);
  date::local_seconds at = date::ceil<std::chrono::minutes>(from);
  // A month at a time: a month without a matching day costs one look, so the search crosses the
  // years that cannot match (29 February in common years, say) at once.
  while (at < until) {
    const date::local_days today = date::floor<date::days>(at);
    const date::year_month_day ymd(today);
    const date::year_month month = ymd.year() / ymd.month();
    if (fields_.months[static_cast<unsigned>(ymd.month())]) {
      const unsigned first_day = static_cast<unsigned>(ymd.day());
      std::uint32_t days = MatchingDays(month) >> first_day << first_day;
      for (; days != 0; days &= days - 1) {
        const date::local_days day(month / date::day(std::countr_zero(days)));
        const auto from_minute =
            day == today ? date::floor<std::chrono::minutes>(at - today) : std::chrono::minutes(0);
        const auto time = FirstTimeOfDay(from_minute);
        if (!time) continue;
        const date::local_seconds wall = day + *time;
        if (wall >= until) return std::nullopt;
        return wall;
      }
    }
    at = date::local_days((month + date::months(1)) / 1);
  }
  return std::nullopt;
}

std::optional<Schedule::time_point> Schedule::NextFieldMatch(time_point after) const {
  const date::sys_seconds at = date::floor<std::chrono::seconds>(after);
  if (at >= kLastInstant) return std::nullopt;
  ZonePeriod period = zone_.PeriodAt(at);
  // The first wall minute that names an instant after `after`; later periods start at their own
  // beginning.
  date::local_seconds from =
      date::floor<std::chrono::minutes>(Local(at, period.offset)) + std::chrono::minutes(1);
  while (true) {
    const std::chrono::seconds offset = period.offset;
    date::local_seconds lower = std::max(from, Local(period.begin, offset));
    if (!fields_.wildcard_time && period.begin + kLongestFallBack > at) {
      // After a fall-back the wall times up to where the clocks stood come again; a job with a
      // fixed time has run at them.
      const std::chrono::seconds before =
          zone_.PeriodAt(period.begin - std::chrono::seconds(1)).offset;
      if (before > offset) lower = std::max(lower, Local(period.begin, before));
    }
    const date::sys_seconds end = std::min(period.end, kLastInstant + std::chrono::seconds(1));
    if (const auto wall = NextWall(lower, Local(end, offset))) {
      return Representable(Instant(*wall, offset));
    }
    if (period.end > kLastInstant) return std::nullopt;
    const ZonePeriod next = zone_.PeriodAt(period.end);
    // Wall times that a spring-forward skips run once, as the clocks jump past them.
    if (next.offset > offset &&
        NextWall(Local(period.end, offset), Local(period.end, next.offset))) {
      return Representable(period.end);
    }
    period = next;
    from = date::local_seconds::min();
  }
}

}  // namespace belmoric::cron
