/*
 * Checks the RFC 3339 writer and reader against fixed texts, each other and the ends of the
 * clock's range. Local-time cases set the process's TZ variable through ScopedTimeZone, so they do
 * not depend on the host's zone. Error cases compare the whole message, which pins down both the
 * field blamed and the part of the input quoted. The last test covers years that the nanosecond
 * clock cannot hold.
 */
#include "internal/base/rfc3339.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

namespace belmoric::base {
namespace {

using std::chrono::system_clock;

// The nanoseconds are added to the seconds, also before the epoch: At(-1, 999999999) is one
// nanosecond before 1970. The cast is needed where the clock's tick is coarser than a nanosecond.
system_clock::time_point At(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Sets the process time zone for one test and restores it afterwards; a POSIX rule needs no
// zone database.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // makes the C library take up the new rule, since localtime_r need not look at TZ itself. TZ
  // belongs to the whole process, so no other thread should be using local time meanwhile.
  explicit ScopedTimeZone(const char* rule) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", rule, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case the destructor removes the variable again.
  std::optional<std::string> saved_;
};

TEST(Rfc3339Test, FormatsUtc) {
  // The last two rows are the ends of a 64-bit nanosecond count. The earliest is
  // -9223372036.854775808 seconds; its fraction is counted up from the second before, so it prints
  // .145224192 after :43.
  const struct {
    system_clock::time_point time;
    const char* seconds;
    const char* nano;
  } cases[] = {
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {At(1797237067, 123000000), "2026-12-14T08:31:07Z", "2026-12-14T08:31:07.123Z"},
      {At(1797237067, 1), "2026-12-14T08:31:07Z", "2026-12-14T08:31:07.000000001Z"},
      {At(-1, 999999999), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {At(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {system_clock::time_point::max(), "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z"},
      {system_clock::time_point::min(), "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.time, TimeZone::kUTC), c.seconds);
    EXPECT_EQ(FormatRFC3339Nano(c.time, TimeZone::kUTC), c.nano);
  }
}

TEST(Rfc3339Test, FormatsLocalOffsets) {
  {
    // POSIX rules count offsets west of UTC as positive, so CET-1 is one hour east. Summer time
    // runs from the last Sunday in March to the last Sunday in October, hence +01:00 in December
    // and +02:00 in July.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatRFC3339(At(1797237067)), "2026-12-14T09:31:07+01:00");
    EXPECT_EQ(FormatRFC3339(At(1783416667)), "2026-07-07T11:31:07+02:00");
    EXPECT_EQ(FormatRFC3339Nano(At(1797237067, 500000000)), "2026-12-14T09:31:07.5+01:00");
  }
  {
    // The angle brackets allow digits and a sign in the zone's name; the 3:30 after them, being
    // positive, lies west.
    ScopedTimeZone zone("<-0330>3:30");
    EXPECT_EQ(FormatRFC3339(At(0)), "1969-12-31T20:30:00-03:30");
  }
  {
    // A local zone at offset zero is written with "Z", just like UTC.
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(FormatRFC3339(At(0)), "1970-01-01T00:00:00Z");
  }
}

// Records come many to the second: texts of one second, of other seconds and of other zones in
// turn are each exact.
TEST(Rfc3339Test, RepeatedSecondsAndChangingZonesGiveExactTexts) {
  ScopedTimeZone cet("CET-1");
  EXPECT_EQ(FormatRFC3339(At(1797237067)), "2026-12-14T09:31:07+01:00");
  // The same second again with almost a full second of fraction: it is dropped, not rounded up to
  // :08.
  EXPECT_EQ(FormatRFC3339(At(1797237067, 999999999)), "2026-12-14T09:31:07+01:00");
  EXPECT_EQ(FormatRFC3339(At(1797237067), TimeZone::kUTC), "2026-12-14T08:31:07Z");
  // The same wall-clock reading as the first, at another offset.
  EXPECT_EQ(FormatRFC3339(At(1797237067 + 3600), TimeZone::kUTC), "2026-12-14T09:31:07Z");
  // The fraction is added after the cached date and time, so it must not leak into later texts of
  // that second.
  EXPECT_EQ(FormatRFC3339Nano(At(1797237067, 250000000)), "2026-12-14T09:31:07.25+01:00");
  {
    ScopedTimeZone west("<-0330>3:30");
    EXPECT_EQ(FormatRFC3339(At(1797237067)), "2026-12-14T05:01:07-03:30");
  }
  // The inner zone has been undone by its destructor, so CET applies again.
  EXPECT_EQ(FormatRFC3339(At(1797237067)), "2026-12-14T09:31:07+01:00");
  EXPECT_EQ(FormatRFC3339(At(1797237068)), "2026-12-14T09:31:08+01:00");
}

TEST(Rfc3339Test, ParsesAndReadsBack) {
  // The first three rows name one instant in three zones. In the row with ten fraction digits the
  // tenth is ignored, not rounded.
  const struct {
    const char* text;
    system_clock::time_point time;
  } cases[] = {
      {"2026-12-14T09:31:07+01:00", At(1797237067)},
      {"2026-12-14T08:31:07Z", At(1797237067)},
      {"2026-12-14T05:01:07-03:30", At(1797237067)},
      {"2026-12-14T08:31:07.5Z", At(1797237067, 500000000)},
      {"2026-12-14T08:31:07,25Z", At(1797237067, 250000000)},
      {"2026-12-14T08:31:07.1234567899Z", At(1797237067, 123456789)},
      {"1969-12-31T23:59:59.999999999Z", At(-1, 999999999)},
      {"2024-02-29T00:00:00Z", At(1709164800)},
      {"2262-04-11T23:47:16.854775807Z", system_clock::time_point::max()},
      {"1677-09-21T00:12:43.145224192Z", system_clock::time_point::min()},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRFC3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, c.time) << c.text;
  }
  // The current time must survive the round trip to the last tick, which needs the fraction. The
  // local form also relies on the host's offset being in whole minutes, as the text holds no
  // seconds of offset.
  const auto now = system_clock::now();
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(now)).value(), now);
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(now, TimeZone::kUTC)).value(), now);
}

TEST(Rfc3339Test, ParseErrors) {
  // Fields with too few digits or a wrong separator give "cannot parse", while well-formed values
  // beyond their limits give "out of range". The 23:47:17 row has valid fields but lies just past
  // the latest time the clock holds, 23:47:16.854775807.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-1-14T08:31:07Z",
       R"(parsing time "2026-1-14T08:31:07Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-14T08:31:07Z" as "01")"},
      {"2026-12-14t08:31:07Z",
       R"(parsing time "2026-12-14t08:31:07Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t08:31:07Z" as "T")"},
      {"2026-12-14T08:31:07",
       R"(parsing time "2026-12-14T08:31:07" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-14T08:31:07+0100",
       R"(parsing time "2026-12-14T08:31:07+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2026-13-14T08:31:07Z", R"(parsing time "2026-13-14T08:31:07Z": month out of range)"},
      {"2025-02-29T08:31:07Z", R"(parsing time "2025-02-29T08:31:07Z": day out of range)"},
      {"2026-04-31T08:31:07Z", R"(parsing time "2026-04-31T08:31:07Z": day out of range)"},
      {"2026-12-14T24:00:00Z", R"(parsing time "2026-12-14T24:00:00Z": hour out of range)"},
      {"2026-12-14T08:60:00Z", R"(parsing time "2026-12-14T08:60:00Z": minute out of range)"},
      {"2026-12-14T08:31:60Z", R"(parsing time "2026-12-14T08:31:60Z": second out of range)"},
      {"2026-12-14T08:31:07+24:00",
       R"(parsing time "2026-12-14T08:31:07+24:00": time zone offset out of range)"},
      {"2026-12-14T08:31:07Z ", R"(parsing time "2026-12-14T08:31:07Z ": extra text: " ")"},
      {"2262-04-11T23:47:17Z", R"(parsing time "2262-04-11T23:47:17Z": time out of range)"},
      {"2026-12-14T08:31:07.Z",
       R"(parsing time "2026-12-14T08:31:07.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRFC3339(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
}

TEST(RFC3339Test, SecondsCoverEveryYearOfTheText) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // Offsets may carry an instant out of the written year: 23:59:59 on 9999-12-31 at -23:59 is
  // 23:58:59 on the first day of year 10000. The .999 row shows the fraction dropped.
  const struct {
    const char* text;
    sys_seconds want;
  } cases[] = {
      {"0000-01-01T00:00:00Z", sys_days(year(0) / January / 1)},
      {"0001-03-01T01:00:00+01:00", sys_days(year(1) / March / 1)},
      {"1600-02-29T12:00:00.999Z", sys_days(year(1600) / February / 29) + hours(12)},
      {"9999-12-31T23:59:59Z",
       sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59)},
      {"9999-12-31T23:59:59-23:59",
       sys_days(year(10000) / January / 1) + hours(23) + minutes(58) + seconds(59)},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRFC3339Seconds(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
  // The same refusals as the full reading.
  EXPECT_EQ(ParseRFC3339Seconds("2025-02-29T08:31:07Z").error().Message(),
            R"(parsing time "2025-02-29T08:31:07Z": day out of range)");
  // The year takes exactly four digits, so "1000" is read and the fifth digit stands where a "-"
  // is expected.
  EXPECT_EQ(
      ParseRFC3339Seconds("10000-01-01T00:00:00Z").error().Message(),
      R"(parsing time "10000-01-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "0-01-01T00:00:00Z" as "-")");
}

}  // namespace
}  // namespace belmoric::base
