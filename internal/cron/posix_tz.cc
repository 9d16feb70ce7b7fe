#include "internal/cron/posix_tz.h"

#include <cctype>

#include "internal/base/go_quote.h"

namespace belmoric::cron {
namespace {

using std::chrono::seconds;

// Reads a TZ string from left to right; every read leaves the cursor after what it took.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool Done() const { return rest_.empty(); }
  bool Take(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // A zone abbreviation: three or more letters, or "<...>" of letters, digits, '+' and '-'.
  bool SkipName() {
    if (Take('<')) {
      std::size_t length = 0;
      while (length < rest_.size() &&
             (std::isalnum(Byte(rest_[length])) || rest_[length] == '+' || rest_[length] == '-')) {
        ++length;
      }
      rest_.remove_prefix(length);
      return length >= 3 && Take('>');
    }
    std::size_t length = 0;
    while (length < rest_.size() && std::isalpha(Byte(rest_[length])))
      ++length;
    rest_.remove_prefix(length);
    return length >= 3;
  }

  // [+-]hh[:mm[:ss]] with hours up to `max_hours`.
  std::optional<seconds> SignedTime(int max_hours) {
    int sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      (void)Take('+');  // an explicit plus changes nothing
    }
    const auto hours = Number(max_hours);
    if (!hours) return std::nullopt;
    seconds total = std::chrono::hours(*hours);
    for (auto unit : {seconds(60), seconds(1)}) {
      if (!Take(':')) break;
      const auto part = Number(59);
      if (!part) return std::nullopt;
      total += *part * unit;
    }
    return sign * total;
  }

  std::optional<int> Number(int max) {
    std::size_t length = 0;
    int value = 0;
    while (length < rest_.size() && std::isdigit(Byte(rest_[length]))) {
      value = value * 10 + (rest_[length] - '0');
      if (value > max) return std::nullopt;
      ++length;
    }
    if (length == 0) return std::nullopt;
    rest_.remove_prefix(length);
    return value;
  }

 private:
  static unsigned char Byte(char c) { return static_cast<unsigned char>(c); }
  std::string_view rest_;
};

// Offsets stay within a day; transition times may reach a week either way, so that a rule can
// name "the day after the last Sunday" or daylight saving time all year.
constexpr int kMaxOffsetHours = 24;
constexpr int kMaxTransitionHours = 167;

std::optional<PosixTzRule::Transition> ReadTransition(Cursor& cursor) {
  using Kind = PosixTzRule::Transition::Kind;
  PosixTzRule::Transition transition;
  if (cursor.Take('J')) {
    const auto day = cursor.Number(365);
    if (!day || *day < 1) return std::nullopt;
    transition.kind = Kind::kJulianNoLeap;
    transition.day = *day;
  } else if (cursor.Take('M')) {
    const auto month = cursor.Number(12);
    if (!month || *month < 1 || !cursor.Take('.')) return std::nullopt;
    const auto week = cursor.Number(5);
    if (!week || *week < 1 || !cursor.Take('.')) return std::nullopt;
    const auto weekday = cursor.Number(6);
    if (!weekday) return std::nullopt;
    transition.kind = Kind::kMonthWeekDay;
    transition.month = *month;
    transition.week = *week;
    transition.day = *weekday;
  } else {
    const auto day = cursor.Number(365);
    if (!day) return std::nullopt;
    transition.kind = Kind::kZeroBasedDay;
    transition.day = *day;
  }
  if (cursor.Take('/')) {
    const auto time = cursor.SignedTime(kMaxTransitionHours);
    if (!time) return std::nullopt;
    transition.time = *time;
  }
  return transition;
}

date::local_days DayOf(const PosixTzRule::Transition& transition, date::year year) {
  using Kind = PosixTzRule::Transition::Kind;
  const date::local_days new_year(year / date::January / 1);
  switch (transition.kind) {
    case Kind::kJulianNoLeap: {
      // Days 1-365 never count 29 February: from March on, a leap year is one day further.
      const bool after_leap_day = year.is_leap() && transition.day >= 60;
      return new_year + date::days(transition.day - 1 + (after_leap_day ? 1 : 0));
    }
    case Kind::kZeroBasedDay:
      return new_year + date::days(transition.day);
    case Kind::kMonthWeekDay: {
      const date::month month(transition.month);
      const date::weekday weekday(transition.day);
      if (transition.week == 5) return date::local_days(year / month / weekday[date::last]);
      return date::local_days(year / month / weekday[transition.week]);
    }
  }
  return new_year;
}

// The instant of a transition in `year`, its wall time read at `offset`.
date::sys_seconds InstantOf(const PosixTzRule::Transition& transition, date::year year,
                            seconds offset) {
  const date::local_seconds wall = DayOf(transition, year) + transition.time;
  return date::sys_seconds(wall.time_since_epoch()) - offset;
}

base::Error Invalid(std::string_view text) {
  return base::Errorf("invalid TZ rule {}", base::GoQuote(text));
}

}  // namespace

base::Result<PosixTzRule> PosixTzRule::Parse(std::string_view text) {
  Cursor cursor(text);
  PosixTzRule rule;
  // The text counts hours west of Greenwich; offsets here count east.
  if (!cursor.SkipName()) return base::Fail(Invalid(text));
  const auto standard = cursor.SignedTime(kMaxOffsetHours);
  if (!standard) return base::Fail(Invalid(text));
  rule.standard_ = -*standard;
  if (cursor.Done()) return rule;

  if (!cursor.SkipName()) return base::Fail(Invalid(text));
  Daylight daylight{.offset = rule.standard_ + std::chrono::hours(1), .start = {}, .end = {}};
  bool has_dates = cursor.Take(',');
  if (!has_dates && !cursor.Done()) {
    const auto offset = cursor.SignedTime(kMaxOffsetHours);
    if (!offset) return base::Fail(Invalid(text));
    daylight.offset = -*offset;
    has_dates = cursor.Take(',');
  }
  // A rule without dates keeps the long-standing default of March's second and November's first
  // Sunday.
  daylight.start = {.kind = Transition::Kind::kMonthWeekDay, .day = 0, .week = 2, .month = 3};
  daylight.end = {.kind = Transition::Kind::kMonthWeekDay, .day = 0, .week = 1, .month = 11};
  if (has_dates) {
    const auto start = ReadTransition(cursor);
    if (!start || !cursor.Take(',')) return base::Fail(Invalid(text));
    const auto end = ReadTransition(cursor);
    if (!end) return base::Fail(Invalid(text));
    daylight.start = *start;
    daylight.end = *end;
  }
  if (!cursor.Done()) return base::Fail(Invalid(text));
  rule.daylight_ = daylight;
  return rule;
}

bool PosixTzRule::InDaylight(date::sys_seconds instant) const {
  const date::local_seconds standard_wall(instant.time_since_epoch() + standard_);
  const date::year year = date::year_month_day(date::floor<date::days>(standard_wall)).year();
  const date::sys_seconds start = InstantOf(daylight_->start, year, standard_);
  const date::sys_seconds end = InstantOf(daylight_->end, year, daylight_->offset);
  // In the southern hemisphere daylight saving time spans the new year: it ends before it
  // starts within one calendar year.
  if (start < end) return start <= instant && instant < end;
  return !(end <= instant && instant < start);
}

seconds PosixTzRule::OffsetAt(date::sys_seconds instant) const {
  if (daylight_ && InDaylight(instant)) return daylight_->offset;
  return standard_;
}

PosixTzRule::Bounds PosixTzRule::BoundsAt(date::sys_seconds instant) const {
  const date::local_seconds standard_wall(instant.time_since_epoch() + standard_);
  const date::year year = date::year_month_day(date::floor<date::days>(standard_wall)).year();
  // The new years of this year and the next bracket the instant, so both bounds are always set.
  std::optional<date::sys_seconds> begin;
  std::optional<date::sys_seconds> end;
  const auto cut = [&](date::sys_seconds at) {
    if (at <= instant) {
      if (!begin || at > *begin) begin = at;
    } else if (!end || at < *end) {
      end = at;
    }
  };
  for (const date::year y : {year - date::years(1), year, year + date::years(1)}) {
    cut(date::sys_seconds(date::local_days(y / date::January / 1).time_since_epoch()) - standard_);
    if (daylight_) {
      cut(InstantOf(daylight_->start, y, standard_));
      cut(InstantOf(daylight_->end, y, daylight_->offset));
    }
  }
  return {*begin, *end};
}

}  // namespace belmoric::cron
