/*
 * Checks the time text of log lines against fixed strings and against the general RFC 3339
 * formatter. The cases run one after another on one thread, so each meets the text kept from the
 * case before. A last test does the same across two threads.
 */
#include "internal/logging/record_time.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/rfc3339.h"
#include "internal/base/task_group.h"
#include "internal/logging/testing/test_support.h"

namespace belmoric::logging {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

std::string RecordTime(system_clock::time_point time) {
  // Starting with 7 characters already in the string makes the time begin at an offset, as it does
  // when appended to other text.
  std::string text = "prefix ";
  AppendRecordTime(text, time);
  return text.substr(7);
}

class RecordTimeTest : public ::testing::Test {
 protected:
  // The zone belongs to the whole process, so every test leaves the same one behind.
  void TearDown() override { testing::UseTimeZone("CET-1"); }
};

// The thread's kept second must never stand in for another second or another zone, also when
// they follow each other on the same thread.
TEST_F(RecordTimeTest, WritesWhatTheRfc3339FormatWritesForEverySecondAndZone) {
  struct Case {
    const char* zone;
    system_clock::time_point time;
    const char* text;
  };
  // The order matters: neighbours differ only in the fraction, the second or the zone. Fractions
  // round down, also before 1970: -1 s plus 0.5 s is still 23:59:59.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(1797237067), "2026-12-14T09:31:07+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(1797237067, 999999999), "2026-12-14T09:31:07+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(1797237068), "2026-12-14T09:31:08+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(1783416667), "2026-07-07T11:31:07+02:00"},
      // The second before and the second of the change to summer time.
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(1774745999), "2026-03-29T01:59:59+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(1774746000), "2026-03-29T03:00:00+02:00"},
      // The same second in other zones.
      {"UTC0", At(1774746000), "2026-03-29T01:00:00Z"},
      {"<-0330>3:30", At(1774746000), "2026-03-28T21:30:00-03:30"},
      {"<+0530>-5:30", At(1774746000), "2026-03-29T06:30:00+05:30"},
      {"UTC0", At(-1, 500000000), "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    testing::UseTimeZone(c.zone);
    EXPECT_EQ(RecordTime(c.time), c.text) << c.zone << " " << c.time.time_since_epoch().count();
    // The same time again in the same zone, so this text can come from the kept copy.
    EXPECT_EQ(RecordTime(c.time), base::FormatRFC3339(c.time)) << c.zone;
  }
}

TEST_F(RecordTimeTest, EachThreadKeepsItsOwnSecond) {
  testing::UseTimeZone("UTC0");
  EXPECT_EQ(RecordTime(At(0)), "1970-01-01T00:00:00Z");
  std::string other;
  base::TaskGroup tasks;
  tasks.Go("other-thread", [&] { other = RecordTime(At(86400)); });
  // Needed before other is read, as the thread writes it.
  tasks.Wait();
  EXPECT_EQ(other, "1970-01-02T00:00:00Z");
  // The other thread's day, 86400 seconds later, must not have replaced this thread's kept text.
  EXPECT_EQ(RecordTime(At(0)), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace belmoric::logging
