/*
 * Writes clock times as RFC 3339 text and reads such text back, with errors that quote the input.
 * Writing splits the nanosecond count into whole seconds and a fraction that is not negative,
 * shifts the seconds by the zone's offset, and takes the date and time text from a one-entry cache
 * kept per thread. Reading is a single pass from left to right over a shrinking view. ParseRFC3339
 * then also checks that the result fits the clock, while ParseRFC3339Seconds takes the instant
 * before that check.
 */
#include "internal/base/rfc3339.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "internal/base/go_quote.h"

namespace belmoric::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Only quoted in error messages; the parser's field order is written out in ParseInstant and does
// not follow from this text.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// The seconds to add to UTC to get local time, looked up for the given instant so that summer time
// applies by date. A failed lookup counts as offset zero, which AppendTime writes as "Z".
int LocalOffsetSeconds(seconds since_epoch) {
  const time_t t = static_cast<time_t>(since_epoch.count());
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

void AppendPadded(std::string& out, std::int64_t value, int width) {
  // Filled from the back. A 64-bit magnitude has at most 20 digits, which leaves room for the
  // sign.
  std::array<char, 24> buf;
  char* const end = buf.data() + buf.size();
  char* p = end;
  const bool negative = value < 0;
  // Negated as unsigned, because the lowest int64 has no positive counterpart in the signed type.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : value;
  // The body runs at least once, so that zero still gives a digit.
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (end - p < width)
    *--p = '0';
  // The sign comes on top of the width: -5 at width 4 gives "-0005".
  if (negative) *--p = '-';
  out.append(p, end);
}

// Expects seconds with the zone offset already added and reads them as if they were UTC. Rounding
// the day down keeps times before 1970 right: -1 falls on 1969-12-31 with 86399 seconds into the
// day, so 23:59:59.
void FormatDateTime(std::string& out, std::int64_t local_seconds) {
  const std::chrono::sys_seconds local{seconds(local_seconds)};
  const auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{local - day};

  AppendPadded(out, static_cast<int>(date.year()), 4);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  AppendPadded(out, clock.hours().count(), 2);
  out += ':';
  AppendPadded(out, clock.minutes().count(), 2);
  out += ':';
  AppendPadded(out, clock.seconds().count(), 2);
}

// "2006-01-02T15:04:05" of a count of seconds in the zone's own reckoning. Log records come many
// to the second, so each thread keeps the text of the last second it wrote: the text depends on
// that count alone.
void AppendDateTime(std::string& out, std::int64_t local_seconds) {
  thread_local std::int64_t cached_seconds = 0;
  thread_local std::array<char, 32> cached_text;
  thread_local std::size_t cached_size = 0;
  // An empty size marks a cache not yet filled; the seconds alone cannot, since 0 is also a valid
  // count.
  if (cached_size == 0 || cached_seconds != local_seconds) {
    std::string text;
    FormatDateTime(text, local_seconds);
    // Text too long for the buffer is written directly and leaves the cached entry as it was.
    if (text.size() > cached_text.size()) {
      out += text;
      return;
    }
    text.copy(cached_text.data(), text.size());
    cached_size = text.size();
    cached_seconds = local_seconds;
  }
  out.append(cached_text.data(), cached_size);
}

void AppendTime(std::string& out, system_clock::time_point time, TimeZone zone, bool with_nanos) {
  // Split in integers: converting the whole seconds back to nanoseconds would overflow at the
  // ends of the clock's range.
  const std::int64_t count =
      std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
  std::int64_t whole = count / 1'000'000'000;
  std::int64_t nanos = count % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1.5s splits into -1
  // and -500000000, which becomes -2 and 500000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --whole;
  }
  const int offset = zone == TimeZone::kUTC ? 0 : LocalOffsetSeconds(seconds(whole));
  AppendDateTime(out, whole + offset);
  if (with_nanos && nanos != 0) {
    char digits[9];
    auto rest = nanos;
    // Filled from the right so that leading zeros stay: 7 gives "000000007".
    for (int i = 8; i >= 0; --i, rest /= 10)
      digits[i] = static_cast<char>('0' + rest % 10);
    int count = 9;
    // Needs no lower bound, because nanos is not zero here and some digit stops the loop:
    // 120000000 leaves "12".
    while (digits[count - 1] == '0')
      --count;
    out += '.';
    out.append(digits, count);
  }
  if (offset == 0) {
    out += 'Z';
    return;
  }
  // Whole minutes, truncated toward zero: an offset of a few seconds west still reads +00:00.
  int minutes = offset / 60;
  // The sign is taken before the absolute value, so that hours and minutes divide as positive
  // numbers: -12600 seconds is -210 minutes, written "-03:30".
  out += minutes < 0 ? '-' : '+';
  minutes = std::abs(minutes);
  AppendPadded(out, minutes / 60, 2);
  out += ':';
  AppendPadded(out, minutes % 60, 2);
}

// Reads one text, with rest_ as the part not yet consumed. It holds views only, so the text must
// outlive the parser. A parser serves for one reading, since nothing resets rest_.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view text) : text_(text), rest_(text) {}

  // The instant to the second and the fraction in nanoseconds, over every year the text can hold.
  struct Instant {
    std::chrono::sys_seconds at;
    std::int64_t nanos = 0;
  };

  Result<system_clock::time_point> Parse() {
    auto instant = ParseInstant();
    if (!instant) return Fail(instant.error());
    // The clock counts nanoseconds in 64 bits, which covers the years 1677 to 2262.
    // Before the epoch the fraction is added as a negative remainder of the next second, so that
    // neither end of the range overflows on the way.
    std::int64_t whole = instant->at.time_since_epoch().count();
    std::int64_t remainder = instant->nanos;
    // For the earliest time, -9223372037 and 145224192 become -9223372036 and -854775808.
    // Multiplying the first pair's seconds by a billion would already overflow, though the sum
    // fits.
    if (whole < 0 && remainder > 0) {
      ++whole;
      remainder -= 1'000'000'000;
    }
    std::int64_t count = 0;
    if (__builtin_mul_overflow(whole, std::int64_t{1'000'000'000}, &count) ||
        __builtin_add_overflow(count, remainder, &count)) {
      return RangeError("time");
    }
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(nanoseconds(count)));
  }

  Result<Instant> ParseInstant() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The chain stops at the first field that fails, and that field has set error_, so there is
    // always an error to return here.
    if (!Number(4, year, "2006") || !Literal('-', "-") || !Number(2, month, "01") ||
        !Literal('-', "-") || !Number(2, day, "02") || !Literal('T', "T") ||
        !Number(2, hour, "15") || !Literal(':', ":") || !Number(2, minute, "04") ||
        !Literal(':', ":") || !Number(2, second, "05")) {
      return Fail(*error_);
    }
    // The day is left for date.ok() below, because its limit depends on the month and year.
    if (month < 1 || month > 12) return RangeError("month");
    if (hour > 23) return RangeError("hour");
    if (minute > 59) return RangeError("minute");
    if (second > 59) return RangeError("second");

    std::int64_t nanos = 0;
    // A separator with no digit after it is not consumed, so the zone reading below fails on it
    // and quotes it.
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && IsDigit(rest_[1])) {
      rest_.remove_prefix(1);
      int digits = 0;
      while (!rest_.empty() && IsDigit(rest_[0])) {
        // Digits after the ninth are consumed but not used, which truncates the fraction.
        if (digits < 9) {
          nanos = nanos * 10 + (rest_[0] - '0');
          ++digits;
        }
        rest_.remove_prefix(1);
      }
      // Scales a short fraction up to nanoseconds: ".25" reads as 25 and ends as 250000000.
      for (; digits < 9; ++digits)
        nanos *= 10;
    }

    int offset_minutes = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      // Kept because the readers below move rest_: for "+0100" the error quotes the whole zone,
      // not the "00" where reading stopped.
      const std::string_view zone = rest_;
      int zone_hours = 0, zone_minutes = 0;
      const bool sign_ok = !rest_.empty() && (rest_[0] == '+' || rest_[0] == '-');
      const bool negative = sign_ok && rest_[0] == '-';
      if (sign_ok) rest_.remove_prefix(1);
      if (!sign_ok || !Number(2, zone_hours, "Z07:00") || !Literal(':', "Z07:00") ||
          !Number(2, zone_minutes, "Z07:00")) {
        return Fail(CannotParse(zone, "Z07:00"));
      }
      if (zone_hours > 23 || zone_minutes > 59) return RangeError("time zone offset");
      offset_minutes = (zone_hours * 60 + zone_minutes) * (negative ? -1 : 1);
    }
    if (!rest_.empty()) {
      std::string message = Prefix();
      message += ": extra text: ";
      AppendGoQuote(message, rest_);
      return Fail(Error(std::move(message)));
    }

    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return RangeError("day");
    // The offset is subtracted to reach UTC: 09:31 at +01:00 gives 31 - 60 = -29 minutes, hence
    // 08:31. The minutes may go negative or past an hour, as this is plain duration arithmetic.
    const std::chrono::sys_seconds at = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                        std::chrono::minutes(minute - offset_minutes) +
                                        seconds(second);
    return Instant{at, nanos};
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  std::string Prefix() const {
    std::string message = "parsing time ";
    AppendGoQuote(message, text_);
    return message;
  }

  Error CannotParse(std::string_view rest, std::string_view element) const {
    std::string message = Prefix();
    message += " as ";
    AppendGoQuote(message, kLayout);
    message += ": cannot parse ";
    AppendGoQuote(message, rest);
    message += " as ";
    AppendGoQuote(message, element);
    return Error(std::move(message));
  }

  std::unexpected<Error> RangeError(std::string_view field) const {
    std::string message = Prefix();
    message += ": ";
    message += field;
    message += " out of range";
    return Fail(Error(std::move(message)));
  }

  // Consumes exactly width digits or nothing, so a failure quotes the text from the start of the
  // field. A digit beyond the width is left for the next reader.
  bool Number(int width, int& value, std::string_view element) {
    if (rest_.size() < static_cast<size_t>(width)) return Failed(element);
    value = 0;
    for (int i = 0; i < width; ++i) {
      if (!IsDigit(rest_[i])) return Failed(element);
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    return true;
  }

  bool Literal(char c, std::string_view element) {
    if (rest_.empty() || rest_[0] != c) return Failed(element);
    rest_.remove_prefix(1);
    return true;
  }

  // Returns false so that a reader can record its error and fail in one statement.
  bool Failed(std::string_view element) {
    error_ = CannotParse(rest_, element);
    return false;
  }

  std::string_view text_;
  std::string_view rest_;
  std::optional<Error> error_;
};

}  // namespace

void AppendRFC3339(std::string& out, system_clock::time_point time, TimeZone zone) {
  AppendTime(out, time, zone, false);
}

std::string FormatRFC3339(system_clock::time_point time, TimeZone zone) {
  std::string out;
  AppendTime(out, time, zone, false);
  return out;
}

std::string FormatRFC3339Nano(system_clock::time_point time, TimeZone zone) {
  std::string out;
  AppendTime(out, time, zone, true);
  return out;
}

Result<system_clock::time_point> ParseRFC3339(std::string_view text) {
  return Rfc3339Parser(text).Parse();
}

Result<std::chrono::sys_seconds> ParseRFC3339Seconds(std::string_view text) {
  // The fraction was never added to the seconds, so dropping it goes to the earlier second even
  // before 1970: 23:59:59.9 on 1969-12-31 gives -1.
  auto instant = Rfc3339Parser(text).ParseInstant();
  if (!instant) return Fail(instant.error());
  return instant->at;
}

}  // namespace belmoric::base
