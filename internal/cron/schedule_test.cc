/*
 * Tests cron expressions from text to firing times, mostly through tables of cases. A case is
 * parsed by ParseSchedule in a loaded zone, Schedule::Next is asked for the following run, and the
 * answer is compared as RFC 3339 text in UTC, so a wrong zone offset shows up as a wrong hour.
 * Further tests cover chains of runs across clock changes, anchored intervals, refused texts, zone
 * names and random input. The zones come from LoadZone, so the results depend on the time zone
 * data it finds.
 */
#include "internal/cron/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "internal/base/rfc3339.h"

namespace belmoric::cron {
namespace {

using std::chrono::system_clock;

// A text that does not parse fails the test but does not stop it: the helper goes on with the
// clock's epoch, so look for this failure first when later comparisons are off.
system_clock::time_point At(std::string_view text) {
  auto parsed = base::ParseRFC3339(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(system_clock::time_point());
}

// An empty time becomes "none", which lets the tables state "never fires again" in the same column
// as a time.
std::string Text(std::optional<system_clock::time_point> time) {
  return time ? base::FormatRFC3339(*time, base::TimeZone::kUTC) : "none";
}

// Like At, this records a failure and carries on, here with a default Zone. The conditional in the
// message matters because the streamed text is built from error(), which a loaded zone does not
// have.
Zone MustLoad(std::string_view name) {
  auto zone = LoadZone(name);
  EXPECT_TRUE(zone) << name << ": " << (zone ? "" : zone.error().Message());
  return zone.value_or(Zone());
}

// `zone` is the default handed to ParseSchedule; a "TZ=" prefix in `expression` overrides it.
// `after` may carry any offset RFC 3339 allows, but `next` must be in UTC, as it is compared as
// text.
struct NextCase {
  std::string expression;
  std::string zone;
  std::string after;
  std::string next;  // RFC 3339 in UTC, or "none"
};

// Several rows reuse the previous row's answer as their starting time, which shows that Next
// excludes the time it is given. For Berlin's "30 2 * * *" the first answer is 00:30Z, 02:30 CEST.
// Asked again from there, Next skips the second 02:30 at 01:30Z, since a fixed time starts the new
// period at 03:00, where the clocks stood, and answers 01:30Z on the following day.
TEST(ScheduleTest, NextIsTheFirstMatchStrictlyAfter) {
  const std::vector<NextCase> cases = {
      {"* * * * *", "UTC", "2026-01-01T10:00:00Z", "2026-01-01T10:01:00Z"},
      {"* * * * *", "UTC", "2026-01-01T10:00:30Z", "2026-01-01T10:01:00Z"},
      {"5/15 * * * *", "UTC", "2026-01-01T10:36:00Z", "2026-01-01T10:50:00Z"},
      {"0,30 9-17/4 * * *", "UTC", "2026-01-01T13:30:00Z", "2026-01-01T17:00:00Z"},
      // Europe/Berlin springs forward on 2026-03-29 at 02:00 CET: 02:xx does not occur that day
      // and runs as the clocks jump to 03:00 CEST.
      {"30 2 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z"},
      {"30 3 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z", "2026-03-29T01:30:00Z"},
      {"0 * * * *", "Europe/Berlin", "2026-03-29T00:30:00Z", "2026-03-29T01:00:00Z"},
      // It falls back on 2026-10-25 at 03:00 CEST: 02:xx occurs twice; fixed hours fire at the
      // first, a wildcard hour at both.
      {"30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},
      {"30 2 * * *", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
      {"0 * * * *", "Europe/Berlin", "2026-10-25T00:00:00Z", "2026-10-25T01:00:00Z"},
      {"0 9 * * *", "Europe/Berlin", "2026-07-01T00:00:00Z", "2026-07-01T07:00:00Z"},
      // Past 2037 the zone file's TZ rule decides: New York skips 02:xx on 2040-03-11 and repeats
      // 01:xx on 2040-11-04; Sydney, southern, does the same in October and April.
      {"30 2 * * *", "America/New_York", "2040-03-10T12:00:00Z", "2040-03-11T07:00:00Z"},
      {"30 1 * * *", "America/New_York", "2040-11-03T12:00:00Z", "2040-11-04T05:30:00Z"},
      {"30 1 * * *", "America/New_York", "2040-11-04T05:30:00Z", "2040-11-05T06:30:00Z"},
      {"0 9 * * *", "America/New_York", "2100-07-01T00:00:00Z", "2100-07-01T13:00:00Z"},
      {"30 2 * * *", "Australia/Sydney", "2040-10-06T00:00:00Z", "2040-10-06T16:00:00Z"},
      {"0 * * * *", "America/New_York", "2040-11-04T05:00:00Z", "2040-11-04T06:00:00Z"},
      {"30 2 * * *", "Australia/Sydney", "2040-03-31T12:00:00Z", "2040-03-31T15:30:00Z"},
      {"TZ=Europe/Berlin 0 9 * * *", "UTC", "2026-01-01T00:00:00Z", "2026-01-01T08:00:00Z"},
      {"TZ=UTC 0 9 * * *", "Europe/Berlin", "2026-01-01T00:00:00Z", "2026-01-01T09:00:00Z"},
      // 29 February, also across 2100, which is no leap year.
      {"0 0 29 2 *", "UTC", "2026-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 29 2 *", "UTC", "2096-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
      {"0 0 30 2 *", "UTC", "2026-01-01T00:00:00Z", "none"},
      // Rare dates lie as far ahead as they lie: 1 February on a Monday comes eleven years after
      // 2027's, Sunday 29 February six after 2026.
      {"0 0 */31 2 1", "UTC", "2026-01-01T00:00:00Z", "2027-02-01T00:00:00Z"},
      {"0 0 */31 2 1", "UTC", "2027-02-01T00:00:00Z", "2038-02-01T00:00:00Z"},
      {"0 0 */31 2 1", "Europe/Berlin", "2027-02-01T00:00:00Z", "2038-01-31T23:00:00Z"},
      {"0 0 29 2 */7", "UTC", "2026-01-01T00:00:00Z", "2032-02-29T00:00:00Z"},
      // Up to the last instant the clock holds (2262-04-11T23:47:16Z), and no further.
      {"0 0 1 4 *", "UTC", "2262-01-01T00:00:00Z", "2262-04-01T00:00:00Z"},
      {"0 0 1 5 *", "UTC", "2262-01-01T00:00:00Z", "none"},
      {"47 23 11 4 *", "UTC", "2262-04-11T00:00:00Z", "2262-04-11T23:47:00Z"},
      {"48 23 11 4 *", "UTC", "2262-04-11T00:00:00Z", "none"},
      {"@every 2000000h", "UTC", "2026-01-01T00:00:00Z", "2254-02-28T08:00:00Z"},
      {"@every 2562047h", "UTC", "2026-01-01T00:00:00Z", "none"},
      {"0 0 31 4,6,9,11 *", "Europe/Berlin", "2026-01-01T00:00:00Z", "none"},
      // Both day fields restricted: either matches (2026-01-02 is a Friday).
      {"0 0 13 * 5", "UTC", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
      {"0 0 13 * FRI", "UTC", "2026-01-03T00:00:00Z", "2026-01-09T00:00:00Z"},
      // A day field beginning with "*" or "?": both must match (odd days that are Fridays).
      {"0 0 */2 * 5", "UTC", "2026-01-01T00:00:00Z", "2026-01-09T00:00:00Z"},
      {"0 0 ? * 0", "UTC", "2026-01-01T00:00:00Z", "2026-01-04T00:00:00Z"},
      {"0 12 * jan-Mar mon", "UTC", "2026-03-31T00:00:00Z", "2027-01-04T12:00:00Z"},
      {"0 0 1 * sun-Sat", "UTC", "2026-01-15T00:00:00Z", "2026-01-16T00:00:00Z"},
      {"@yearly", "UTC", "2026-06-01T00:00:00Z", "2027-01-01T00:00:00Z"},
      {"@annually", "UTC", "2026-06-01T00:00:00Z", "2027-01-01T00:00:00Z"},
      {"@monthly", "Europe/Berlin", "2026-06-15T00:00:00Z", "2026-06-30T22:00:00Z"},
      {"@weekly", "UTC", "2026-01-01T00:00:00Z", "2026-01-04T00:00:00Z"},
      {"@daily", "UTC", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
      {"@midnight", "UTC", "2026-01-01T23:59:59Z", "2026-01-02T00:00:00Z"},
      {"@hourly", "UTC", "2026-01-01T10:15:00Z", "2026-01-01T11:00:00Z"},
      {"TZ=Europe/Berlin @daily", "UTC", "2026-01-01T00:00:00Z", "2026-01-01T23:00:00Z"},
      // Intervals without an anchor count from the given time, in whole seconds, at least one.
      {"@every 90m", "UTC", "2026-01-01T10:00:00Z", "2026-01-01T11:30:00Z"},
      {"@every 1.7s", "UTC", "2026-01-01T10:00:00Z", "2026-01-01T10:00:01Z"},
      {"@every 500ms", "UTC", "2026-01-01T10:00:00Z", "2026-01-01T10:00:01Z"},
      {"  \t0   0 * * *  ", "UTC", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression + " in " + c.zone + " after " + c.after);
    auto schedule = ParseSchedule(c.expression, MustLoad(c.zone));
    // An ASSERT leaves the whole test function, so a case that does not parse also keeps the cases
    // after it from running.
    ASSERT_TRUE(schedule) << schedule.error().Message();
    EXPECT_EQ(Text(schedule->Next(At(c.after))), c.next);
  }
}

// `until` is included, unlike `from`, so a run expected exactly at the end of the window belongs
// in `runs`.
struct TransitionCase {
  std::string expression;
  std::string zone;
  std::string from;
  std::string until;
  std::vector<std::string> runs;  // in UTC, after `from` up to `until` included
};

// New York springs forward on 2026-03-08 at 07:00Z (02:00 EST becomes 03:00 EDT) and falls back
// on 2026-11-01 at 06:00Z (02:00 EDT becomes 01:00 EST); Berlin on 2026-03-29 and 2026-10-25 at
// 01:00Z (02:00 CET becomes 03:00 CEST, 03:00 CEST becomes 02:00 CET). A wall time that the
// clocks skip runs once as they jump; one that they repeat runs once for a fixed hour and minute
// and at each occurrence when the minute or the hour is a wildcard or a step.
TEST(ScheduleTest, DaylightSavingChangesNeitherLoseNorSilenceRuns) {
  const std::vector<TransitionCase> cases = {
      {"30 2 * * *",
       "America/New_York",
       "2026-03-07T12:00:00Z",
       "2026-03-09T12:00:00Z",
       {"2026-03-08T07:00:00Z", "2026-03-09T06:30:00Z"}},
      {"0 * * * *",
       "America/New_York",
       "2026-03-08T05:30:00Z",
       "2026-03-08T08:30:00Z",
       {"2026-03-08T06:00:00Z", "2026-03-08T07:00:00Z", "2026-03-08T08:00:00Z"}},
      {"*/20 * * * *",
       "America/New_York",
       "2026-03-08T06:30:00Z",
       "2026-03-08T07:30:00Z",
       {"2026-03-08T06:40:00Z", "2026-03-08T07:00:00Z", "2026-03-08T07:20:00Z"}},
      {"15 2 * * *",
       "America/New_York",
       "2026-03-08T06:59:59Z",
       "2026-03-08T07:00:00Z",
       {"2026-03-08T07:00:00Z"}},
      {"30 1 * * *",
       "America/New_York",
       "2026-10-31T12:00:00Z",
       "2026-11-02T12:00:00Z",
       {"2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"}},
      {"*/20 1 * * *",
       "America/New_York",
       "2026-11-01T04:30:00Z",
       "2026-11-02T05:00:00Z",
       {"2026-11-01T05:00:00Z", "2026-11-01T05:20:00Z", "2026-11-01T05:40:00Z",
        "2026-11-01T06:00:00Z", "2026-11-01T06:20:00Z", "2026-11-01T06:40:00Z"}},
      {"* 1 * * *",
       "America/New_York",
       "2026-11-01T05:58:00Z",
       "2026-11-01T06:01:00Z",
       {"2026-11-01T05:59:00Z", "2026-11-01T06:00:00Z", "2026-11-01T06:01:00Z"}},
      {"0 * * * *",
       "America/New_York",
       "2026-11-01T04:30:00Z",
       "2026-11-01T07:30:00Z",
       {"2026-11-01T05:00:00Z", "2026-11-01T06:00:00Z", "2026-11-01T07:00:00Z"}},
      {"* * * * *",
       "America/New_York",
       "2026-11-01T05:58:00Z",
       "2026-11-01T06:02:00Z",
       {"2026-11-01T05:59:00Z", "2026-11-01T06:00:00Z", "2026-11-01T06:01:00Z",
        "2026-11-01T06:02:00Z"}},
      {"45 1-23/2 * * *",
       "America/New_York",
       "2026-11-01T04:00:00Z",
       "2026-11-01T09:00:00Z",
       {"2026-11-01T05:45:00Z", "2026-11-01T06:45:00Z", "2026-11-01T08:45:00Z"}},
      // Inside the repeated hour's second pass a fixed time waits for the next day.
      {"45 1 * * *",
       "America/New_York",
       "2026-11-01T06:10:00Z",
       "2026-11-02T12:00:00Z",
       {"2026-11-02T06:45:00Z"}},
      {"30 2 * * *",
       "Europe/Berlin",
       "2026-03-28T12:00:00Z",
       "2026-03-30T12:00:00Z",
       {"2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"}},
      {"0 * * * *",
       "Europe/Berlin",
       "2026-03-28T23:30:00Z",
       "2026-03-29T02:30:00Z",
       {"2026-03-29T00:00:00Z", "2026-03-29T01:00:00Z", "2026-03-29T02:00:00Z"}},
      {"@daily",
       "Europe/Berlin",
       "2026-03-28T12:00:00Z",
       "2026-03-30T12:00:00Z",
       {"2026-03-28T23:00:00Z", "2026-03-29T22:00:00Z"}},
      {"30 2 * * *",
       "Europe/Berlin",
       "2026-10-24T12:00:00Z",
       "2026-10-26T12:00:00Z",
       {"2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"}},
      {"0 * * * *",
       "Europe/Berlin",
       "2026-10-24T23:30:00Z",
       "2026-10-25T02:30:00Z",
       {"2026-10-25T00:00:00Z", "2026-10-25T01:00:00Z", "2026-10-25T02:00:00Z"}},
      {"@hourly",
       "Europe/Berlin",
       "2026-10-25T00:30:00Z",
       "2026-10-25T01:30:00Z",
       {"2026-10-25T01:00:00Z"}},
      {"*/30 */1 * * *",
       "Europe/Berlin",
       "2026-10-25T00:15:00Z",
       "2026-10-25T01:45:00Z",
       {"2026-10-25T00:30:00Z", "2026-10-25T01:00:00Z", "2026-10-25T01:30:00Z"}},
      {"*/30 2 * * *",
       "Europe/Berlin",
       "2026-10-24T23:45:00Z",
       "2026-10-25T02:00:00Z",
       {"2026-10-25T00:00:00Z", "2026-10-25T00:30:00Z", "2026-10-25T01:00:00Z",
        "2026-10-25T01:30:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression + " in " + c.zone + " after " + c.from);
    auto schedule = ParseSchedule(c.expression, MustLoad(c.zone));
    ASSERT_TRUE(schedule) << schedule.error().Message();
    std::vector<std::string> runs;
    // Feeds each run back as the next starting time, the way a scheduler would use Next. Were a
    // run to return itself, this loop would not end; a run listed twice or left out makes the
    // comparison below fail.
    for (auto run = schedule->Next(At(c.from)); run && *run <= At(c.until);
         run = schedule->Next(*run)) {
      runs.push_back(Text(*run));
    }
    // Compares whole lists, so order and number of runs count as well as the times.
    EXPECT_EQ(runs, c.runs);
  }
}

// The anchor itself is no run; the first one comes a full interval later.
TEST(ScheduleTest, AnchoredIntervalFallsOnWholeIntervalsFromTheAnchor) {
  auto schedule = ParseSchedule("@every 45s", Zone());
  ASSERT_TRUE(schedule);
  const auto anchored = schedule->AnchoredAt(At("2026-01-01T10:00:20Z"));
  // Before the anchor the answer is still anchor plus one interval: 10:00:20 + 45s = 10:01:05.
  EXPECT_EQ(Text(anchored.Next(At("2026-01-01T10:00:00Z"))), "2026-01-01T10:01:05Z");
  // Exactly on a run, 45s past the anchor: 45 / 45 + 1 = 2 intervals, so 10:01:50.
  EXPECT_EQ(Text(anchored.Next(At("2026-01-01T10:01:05Z"))), "2026-01-01T10:01:50Z");
  // 13:00:00 is 10780s past the anchor. 10780 / 45 is 239 in whole numbers, so the 240th interval
  // is next: 10800s after 10:00:20 is 13:00:20.
  EXPECT_EQ(Text(anchored.Next(At("2026-01-01T13:00:00Z"))), "2026-01-01T13:00:20Z");
}

TEST(ScheduleTest, NeverMatchingExpressionIsAnsweredAtOnce) {
  for (const char* expression :
       {"0 0 30 2 *", "59 23 31 2,4,6,9,11 *", "* * 30,31 2 *", "0 0 31 2 */7"}) {
    auto schedule = ParseSchedule(expression, MustLoad("Europe/Berlin"));
    ASSERT_TRUE(schedule) << expression;
    // Taken after parsing and zone loading, so the limit applies to the search alone. The steady
    // clock is not disturbed when the system time is adjusted.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(schedule->Next(At("2026-01-01T00:00:00Z")), std::nullopt) << expression;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << expression;
  }
}

// `error_part` need only occur somewhere in the message, which leaves the rest of the wording free
// to change.
struct Refusal {
  std::string text;
  std::string error_part;
};

// Covers refusals at each stage: the zone prefix, the number of fields, list items, ranges, steps,
// values, descriptors and intervals. All of them must surface as an error from ParseSchedule,
// before a Schedule exists.
TEST(ScheduleTest, RefusesWhatItCannotRun) {
  const std::vector<Refusal> refusals = {
      {"", "empty cron expression"},
      {"   ", "empty cron expression"},
      {"*/0 * * * *", "step must be at least 1"},
      {"5-1 * * * *", "range 5-1 is reversed"},
      {"60 * * * *", "60 is outside 0-59"},
      {"* 24 * * *", "24 is outside 0-23"},
      {"* * 0 * *", "0 is outside 1-31"},
      {"* * 32 * *", "32 is outside 1-31"},
      {"* * * 13 *", "13 is outside 1-12"},
      {"* * * * 7", "7 is outside 0-6"},
      {"99999999999999999999 * * * *", "is too large"},
      {"*/99999999999999999999 * * * *", "is too large"},
      {"-1 * * * *", "is no number"},
      {"*/-1 * * * *", "is no number"},
      {"0 0 * * * *", "expected 5 fields"},
      {"* * * *", "expected 5 fields"},
      {"1,,2 * * * *", "empty list item"},
      {"1, * * * *", "empty list item"},
      {"1-2-3 * * * *", "malformed range"},
      {"1/2/3 * * * *", "more than one step"},
      {"L * * * *", "is no number"},
      {"* * L * *", "is no number"},
      {"* * 1W * *", "is no number"},
      {"* * * * 5#2", "is no number"},
      {"* * * FOO *", "is no number"},
      {"JAN * * * *", "is no number"},
      {"@every", "missing duration"},
      {"@every 0s", "must be positive"},
      {"@every -5s", "must be positive"},
      {"@every 9999999999h", "invalid @every interval"},
      {"@every soon", "invalid @every interval"},
      {"@every1h", "unknown descriptor"},
      {"@fortnightly", "unknown descriptor"},
      {"@DAILY", "unknown descriptor"},
      {"TZ=../etc/passwd * * * * *", "invalid time zone name"},
      {"TZ=Europe/../../etc/passwd * * * * *", "invalid time zone name"},
      {"TZ=/etc/localtime * * * * *", "invalid time zone name"},
      {std::string("TZ=Europe/Ber\0lin * * * * *", 27), "invalid time zone name"},
      {"TZ=Mars/Olympus_Mons * * * * *", "unknown time zone"},
      {"TZ= * * * * *", "missing zone name"},
      {"TZ=Europe/Berlin", "empty cron expression"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.text);
    auto schedule = ParseSchedule(refusal.text, Zone());
    // Must hold before error() is read in the next check.
    ASSERT_FALSE(schedule);
    EXPECT_NE(schedule.error().Message().find(refusal.error_part), std::string::npos)
        << schedule.error().Message();
  }
}

// An empty name loads as UTC, which is why ParseSchedule has to reject an empty "TZ=" by itself.
// For "Local" just the success is checked, as the zone behind it depends on the host.
TEST(ZoneTest, NamesAndHostZone) {
  EXPECT_EQ(MustLoad("").name(), "UTC");
  EXPECT_EQ(MustLoad("UTC").name(), "UTC");
  EXPECT_EQ(MustLoad("Europe/Berlin").name(), "Europe/Berlin");
  EXPECT_TRUE(LoadZone("Local"));
  // Names that step out of the zone directory by "..", that begin with a slash or that contain a
  // NUL. The explicit length 4 keeps the NUL in the string.
  const std::vector<std::string> refused = {"../UTC", "/UTC", "Etc/..", std::string("UTC\0", 4)};
  for (const std::string& name : refused) {
    auto zone = LoadZone(name);
    ASSERT_FALSE(zone) << name;
    EXPECT_NE(zone.error().Message().find("invalid time zone name"), std::string::npos);
  }
}

// Random texts, most of them made of cron tokens so that they get deep into the parser, never
// crash it, and whatever parses answers Next in order.
TEST(ScheduleTest, RandomTextsNeitherCrashNorHang) {
  // Blanks appear several times to raise their share of the draws: without enough separators
  // hardly a text would reach the five words that ParseFields wants. Numbers such as 60, which no
  // field accepts, and 99999999999, which does not fit an int, steer towards the range and
  // overflow checks.
  const std::vector<std::string> tokens = {"*",      "?",
                                           "-",      "/",
                                           ",",      "0",
                                           "1",      "5",
                                           "7",      "12",
                                           "23",     "29",
                                           "31",     "59",
                                           "60",     "2",
                                           " ",      " ",
                                           " ",      "\t",
                                           "@",      "@every ",
                                           "@daily", "@hourly",
                                           "TZ=",    "Europe/Berlin",
                                           "UTC",    "JAN",
                                           "feb",    "Mon",
                                           "sun",    "L",
                                           "W",      "#",
                                           "x",      "1s",
                                           "-1s",    "99999999999",
                                           "..",     "\0"};
  // A constant seed makes the engine deliver the same sequence in every run, so a failure can be
  // repeated. The distributions may map it differently under another standard library.
  std::mt19937 random(20260329);
  const Zone berlin = MustLoad("Europe/Berlin");
  // 01:30 in Berlin, half an hour before the clocks jump, so that many of the searches have to
  // cross the change.
  const auto after = At("2026-03-29T00:30:00Z");
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // Zero is a possible length and yields the empty text.
    const int length = std::uniform_int_distribution<int>(0, 14)(random);
    for (int t = 0; t < length; ++t) {
      // One text in four is made of arbitrary bytes, including NUL and values above 127; the
      // others are made of tokens.
      if (i % 4 == 0) {
        text.push_back(static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random)));
      } else {
        text += tokens[std::uniform_int_distribution<std::size_t>(0, tokens.size() - 1)(random)];
      }
    }
    auto schedule = ParseSchedule(text, berlin);
    if (!schedule) {
      // A refusal has to explain itself, so an empty message fails too.
      EXPECT_FALSE(schedule.error().Message().empty()) << text;
      continue;
    }
    ++parsed;
    const auto next = schedule->Next(after);
    // No answer is legitimate here, since a random expression may name a date that never comes.
    if (next) {
      EXPECT_GT(*next, after) << text;
    }
  }
  // Guards the test itself: if the parser refused every text, the checks on Next would pass
  // without having run.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace belmoric::cron
