// Jobs in the host's zone while /etc/localtime changes under them: a change of zone moves a job at
// a fixed hour and minute as a step of the clock does, a file caught half-written changes nothing,
// and a file replaced by one with the same rules is no change of zone.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/rfc3339.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/simulated_wall_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/cron/scheduler.h"
#include "internal/cron/testing/zone_file.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"

namespace belmoric::cron {
namespace {

using namespace std::chrono_literals;

std::string UTCText(TimePoint time) {
  return base::FormatRFC3339(time, base::TimeZone::kUTC);
}

// One scheduler whose host zone is read from a file of the test's, on a simulated wall clock.
class HostZoneChangeTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // The host's zone file holds `content`; the wall clock reads `now`.
  void StartAt(const std::string& content, std::string_view now) {
    dir_.Write("localtime", content);
    StartOn(dir_.File("localtime"), now);
  }
  void StartOn(const std::string& localtime, std::string_view now) {
    wall_ = std::make_unique<base::testing::SimulatedWallClock>(clock(),
                                                                base::ParseRFC3339(now).value());
    scheduler_ = std::make_unique<Scheduler>(Scheduler::Options{
        .clock = wall_.get(),
        .host_zone = HostZoneSources{.tz = std::nullopt, .localtime = localtime}});
  }
  std::string Add(const std::string& crontab) {
    auto id = scheduler_->AddCron(crontab, {}, [this](const cron::Run& run) {
      std::lock_guard lock(mu_);
      runs_.push_back(UTCText(run.due));
      ran_.notify_all();
    });
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // /etc/localtime replaced whole, as a package or a zone tool does.
  void Replace(const std::string& content) {
    std::filesystem::rename(dir_.Write("localtime.new", content), dir_.File("localtime"));
  }
  // One look of the scheduler's loop, which looks at /etc/localtime again.
  void Look() {
    ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 1s));
    Advance(1s);
  }
  std::string Next(const std::string& id) {
    auto next = scheduler_->NextRun(id);
    return next ? UTCText(*next) : next.error().Message();
  }
  // Waits until `count` records of `message` are in.
  bool WaitForRecords(std::string_view message, std::size_t count) {
    return records_->WaitUntil([&](const std::vector<logging::Record>& records) {
      return static_cast<std::size_t>(
                 std::ranges::count(records, message, &logging::Record::message)) >= count;
    });
  }
  bool WaitForRuns(std::size_t count) {
    std::unique_lock lock(mu_);
    return ran_.wait_for(lock, 10s, [&] { return runs_.size() >= count; });
  }
  // Ends the scheduler: every run it began has ended.
  std::vector<std::string> Runs() {
    EXPECT_TRUE(scheduler_->Shutdown());
    std::lock_guard lock(mu_);
    return runs_;
  }

  base::testing::TempDir dir_;
  const std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::testing::ScopedDefaultLogger installed_{records_};
  std::unique_ptr<base::testing::SimulatedWallClock> wall_;
  std::unique_ptr<Scheduler> scheduler_;
  std::mutex mu_;
  std::condition_variable ran_;
  std::vector<std::string> runs_;
};

// A change of zone moves the host's wall clock as a step would, by the difference of the two
// offsets: Berlin to Kathmandu forward by 4 h 45 min, back the other way. A job at a fixed hour and
// minute runs once for a wall time that the move forward passed over, and not again for one that it
// ran at before a move back; a job whose hour is a wildcard counts from now in the new zone.
TEST_F(HostZoneChangeTest, AChangeOfZoneMovesAFixedTimeJobAsAStepOfTheClock) {
  const std::string berlin = testing::SystemZoneFile("Europe/Berlin");
  const std::string kathmandu = testing::SystemZoneFile("Asia/Kathmandu");
  const struct {
    std::string name;
    std::string from;
    std::string to;
    std::string now;
    std::string crontab;
    std::vector<std::string> runs;
    std::string next;
  } cases[] = {
      {"forward past 11:00, not yet run in Berlin: runs once at once",
       berlin,
       kathmandu,
       "2026-01-15T09:30:00Z",
       "0 11 * * *",
       {"2026-01-15T05:15:00Z"},
       "2026-01-16T05:15:00Z"},
      {"forward after its run in Berlin: not again",
       berlin,
       kathmandu,
       "2026-01-15T10:30:00Z",
       "0 11 * * *",
       {},
       "2026-01-16T05:15:00Z"},
      {"back after its run in Kathmandu: not again the same day",
       kathmandu,
       berlin,
       "2026-01-15T05:45:00Z",
       "0 11 * * *",
       {},
       "2026-01-16T10:00:00Z"},
      {"back before 11:00 in either zone: at Berlin's",
       kathmandu,
       berlin,
       "2026-01-15T04:00:00Z",
       "0 11 * * *",
       {},
       "2026-01-15T10:00:00Z"},
      {"back, a wildcard hour: counts from now",
       kathmandu,
       berlin,
       "2026-01-15T05:45:00Z",
       "30 * * * *",
       {},
       "2026-01-15T06:30:00Z"},
      {"forward, a wildcard hour: counts from now",
       berlin,
       kathmandu,
       "2026-01-15T09:30:00Z",
       "0 * * * *",
       {},
       "2026-01-15T10:15:00Z"},
  };
  std::size_t changes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs_.clear();
    StartAt(c.from, c.now);
    const std::string id = Add(c.crontab);
    scheduler_->Start();
    Replace(c.to);
    ASSERT_NO_FATAL_FAILURE(Look());
    ASSERT_TRUE(WaitForRecords("host time zone changed", ++changes));
    if (!c.runs.empty()) {
      EXPECT_TRUE(WaitForRuns(c.runs.size()));
    }
    EXPECT_EQ(Next(id), c.next);
    EXPECT_EQ(Runs(), c.runs);
  }
}

// /etc/localtime written over in place is seen between its truncation and the end of the write,
// twice: the zone stays Berlin's, with one warning, until the file holds a zone again. Only that
// is a change of zone; a file that holds the same bytes as the last seen is no news. The test puts
// each part written in place whole, so that a look of the scheduler's own while the test writes
// sees no file of a third length.
TEST_F(HostZoneChangeTest, AZoneFileCaughtHalfWrittenChangesNothing) {
  const std::string berlin = testing::SystemZoneFile("Europe/Berlin");
  const std::string kathmandu = testing::SystemZoneFile("Asia/Kathmandu");
  StartAt(berlin, "2026-01-15T06:14:00Z");
  const std::string id = Add("0 12 * * *");
  scheduler_->Start();
  ASSERT_EQ(Next(id), "2026-01-15T11:00:00Z");

  std::size_t looks = 0;
  for (const std::size_t written : {std::size_t{0}, std::size_t{60}}) {
    SCOPED_TRACE(written);
    Replace(kathmandu.substr(0, written));
    ASSERT_NO_FATAL_FAILURE(Look());
    ASSERT_TRUE(WaitForRecords("host time zone file unreadable, zone kept", ++looks));
    EXPECT_EQ(Next(id), "2026-01-15T11:00:00Z");
  }
  // Its times change and its bytes do not: no news, at a look of the test's own.
  std::filesystem::last_write_time(dir_.File("localtime"),
                                   std::filesystem::file_time_type::clock::now() - 1h);
  ASSERT_TRUE(scheduler_->LoadZone("Local"));
  EXPECT_FALSE(records_->Has("host time zone changed"));
  const auto unreadable = records_->RecordsOf("host time zone file unreadable, zone kept");
  ASSERT_EQ(unreadable.size(), 2u);
  EXPECT_EQ(unreadable[0].level, logging::kLevelWarn);
  EXPECT_EQ(unreadable[1].level, logging::kLevelDebug);
  EXPECT_EQ(logging::testing::AttrText(unreadable[0], "zone"),
            dir_.File("localtime") + " (CET-1CEST,M3.5.0,M10.5.0/3)");

  dir_.Write("localtime", kathmandu);
  ASSERT_NO_FATAL_FAILURE(Look());
  ASSERT_TRUE(records_->WaitFor("host time zone changed"));
  EXPECT_EQ(Next(id), "2026-01-15T06:15:00Z");
  const auto changed = records_->RecordsOf("host time zone changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(changed[0], "old_zone"),
            dir_.File("localtime") + " (CET-1CEST,M3.5.0,M10.5.0/3)");
  EXPECT_EQ(logging::testing::AttrText(changed[0], "new_zone"),
            dir_.File("localtime") + " (<+0545>-5:45)");
}

// An update of the zone database replaces the zone's file with one of other bytes (Zurich's past
// is not Berlin's) and the same rules now and ahead, as a copy at /etc/localtime or as the file a
// link resolves to: no change of zone, and the jobs keep their next runs.
TEST_F(HostZoneChangeTest, AZoneFileReplacedWithTheSameRulesIsNoChangeOfZone) {
  const std::string berlin = testing::SystemZoneFile("Europe/Berlin");
  const std::string zurich = testing::SystemZoneFile("Europe/Zurich");
  ASSERT_NE(berlin, zurich);
  dir_.Write("tree/zoneinfo/Europe/Berlin", berlin);
  std::filesystem::create_symlink(dir_.File("tree/zoneinfo/Europe/Berlin"), dir_.File("link"));
  const struct {
    std::string name;
    std::string localtime;
    std::string replaced;
  } cases[] = {
      {"a copy", dir_.File("localtime"), dir_.File("localtime")},
      {"a link's file", dir_.File("link"), dir_.File("tree/zoneinfo/Europe/Berlin")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("localtime", berlin);
    StartOn(c.localtime, "2026-03-28T06:14:00Z");
    const std::string id = Add("0 12 * * *");
    scheduler_->Start();
    ASSERT_EQ(Next(id), "2026-03-28T11:00:00Z");
    const std::size_t replaced = records_->RecordsOf("host time zone file replaced").size();
    std::filesystem::rename(dir_.Write("next", zurich), c.replaced);
    ASSERT_NO_FATAL_FAILURE(Look());
    // Either record ends the look.
    ASSERT_TRUE(records_->WaitUntil([&](const std::vector<logging::Record>& records) {
      return std::ranges::count(records, "host time zone file replaced",
                                &logging::Record::message) > static_cast<long>(replaced) ||
             std::ranges::count(records, "host time zone changed", &logging::Record::message) > 0;
    }));
    EXPECT_FALSE(records_->Has("host time zone changed"));
    ASSERT_EQ(records_->RecordsOf("host time zone file replaced").size(), replaced + 1);
    EXPECT_EQ(records_->RecordsOf("host time zone file replaced").back().level,
              logging::kLevelDebug);
    EXPECT_EQ(Next(id), "2026-03-28T11:00:00Z");
    ASSERT_TRUE(scheduler_->Shutdown());
  }
}

}  // namespace
}  // namespace belmoric::cron
