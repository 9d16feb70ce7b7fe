#include "internal/cron/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/rfc3339.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/simulated_wall_clock.h"

namespace belmoric::cron {
namespace {

using namespace std::chrono_literals;

JobOptions Tagged(std::vector<std::string> tags) {
  JobOptions options;
  options.tags = std::move(tags);
  return options;
}

JobOptions Delayed(std::chrono::nanoseconds delay, bool singleton = false) {
  JobOptions options;
  options.singleton = singleton;
  options.delay = [delay] { return delay; };
  return options;
}

// The text of a version 4 UUID in lower case.
bool IsLowerCaseUuidV4(std::string_view id) {
  if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == id.npos) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (dash ? id[i] != '-' : !hex) return false;
  }
  return true;
}

TimePoint WallAt(std::string_view text) {
  return base::ParseRFC3339(text).value();
}
std::string DueText(TimePoint time) {
  return base::FormatRFC3339(time, base::TimeZone::kUTC);
}

// The runs that tasks performed, with a wait for their number.
class RunLog {
 public:
  Task Record(std::string name) {
    return [this, name](const Run& run) {
      base::MutexLock lock(mu_);
      runs_.push_back({name, run});
      changed_.NotifyAll();
    };
  }

  bool WaitFor(std::size_t count) {
    base::MutexLock lock(mu_);
    return base::testing::WaitBounded(changed_, mu_, 30s, [&] { return runs_.size() >= count; });
  }

  // "name@due+delay" for each run, in the order they ran.
  std::vector<std::string> Runs() {
    base::MutexLock lock(mu_);
    std::vector<std::string> texts;
    for (const auto& [name, run] : runs_) {
      std::string text = name + "@" + DueText(run.due);
      if (run.delay > 0ns) text += "+" + std::to_string(run.delay / 1s) + "s";
      texts.push_back(text);
    }
    return texts;
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  std::vector<std::pair<std::string, Run>> runs_;
};

class SchedulerTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  std::unique_ptr<Scheduler> MakeScheduler(std::size_t workers = 4) {
    return std::make_unique<Scheduler>(
        Scheduler::Options{.clock = &wall_, .zone = Zone(), .max_workers = workers});
  }

  // Advances in steps of one second, each once the scheduler's loop waits for its next
  // second, so that it looks at every second of the way.
  void AdvanceSeconds(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 1s)) << "at second " << i;
      Advance(1s);
    }
  }

  base::testing::SimulatedWallClock wall_{clock(), WallAt("2026-01-01T10:00:00Z")};
  RunLog log_;
};

TEST_F(SchedulerTest, RunsAtEachMatchAndReportsTheNextRun) {
  auto scheduler = MakeScheduler();
  auto id = scheduler->AddCron("* * * * *", Tagged({"every-minute"}), log_.Record("job"));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(DueText(scheduler->NextRun(*id).value()), "2026-01-01T10:01:00Z");
  scheduler->Start();

  // Each run is waited for before the clock reaches the next: runs go to a pool of workers, and
  // two of them in flight at once may be recorded in either order.
  AdvanceSeconds(60);
  ASSERT_TRUE(log_.WaitFor(1));
  AdvanceSeconds(60);
  ASSERT_TRUE(log_.WaitFor(2));
  EXPECT_EQ(DueText(scheduler->NextRun(*id).value()), "2026-01-01T10:03:00Z");
  ASSERT_TRUE(scheduler->Shutdown());
  EXPECT_EQ(log_.Runs(),
            (std::vector<std::string>{"job@2026-01-01T10:01:00Z", "job@2026-01-01T10:02:00Z"}));
}

TEST_F(SchedulerTest, JobsHaveRandomLowerCaseUuidsTagsAndCreationOrder) {
  auto scheduler = MakeScheduler();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto id =
        scheduler->AddCron("@hourly", Tagged({"s" + std::to_string(i), "x"}), log_.Record("job"));
    ASSERT_TRUE(id);
    EXPECT_TRUE(IsLowerCaseUuidV4(*id)) << *id;
    ids.push_back(*id);
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  const auto jobs = scheduler->Jobs();
  ASSERT_EQ(jobs.size(), ids.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].id, ids[i]);
    EXPECT_EQ(jobs[i].tags, (std::vector<std::string>{"s" + std::to_string(i), "x"}));
    EXPECT_EQ(DueText(jobs[i].next_run.value()), "2026-01-01T11:00:00Z");
  }
}

TEST_F(SchedulerTest, ZoneOfTheSchedulerAndOfThePrefix) {
  auto scheduler = std::make_unique<Scheduler>(
      Scheduler::Options{.clock = &wall_, .zone = LoadZone("Europe/Berlin").value()});
  auto berlin = scheduler->AddCron("0 12 * * *", {}, log_.Record("berlin"));
  auto utc = scheduler->AddCron("TZ=UTC 0 12 * * *", {}, log_.Record("utc"));
  auto never = scheduler->AddCron("0 0 30 2 *", {}, log_.Record("never"));
  ASSERT_TRUE(berlin && utc && never);
  EXPECT_EQ(DueText(scheduler->NextRun(*berlin).value()), "2026-01-01T11:00:00Z");
  EXPECT_EQ(DueText(scheduler->NextRun(*utc).value()), "2026-01-01T12:00:00Z");
  EXPECT_FALSE(scheduler->NextRun(*never));
  EXPECT_FALSE(scheduler->AddCron("0 0 * * * *", {}, log_.Record("six fields")));
}

TEST_F(SchedulerTest, IntervalCountsFromTheJobsCreation) {
  auto scheduler = MakeScheduler();
  scheduler->Start();
  // Without jobs the scheduler sleeps with no deadline.
  Advance(20s);
  auto id = scheduler->AddCron("@every 45s", {}, log_.Record("every"));
  ASSERT_TRUE(id);
  EXPECT_EQ(DueText(scheduler->NextRun(*id).value()), "2026-01-01T10:01:05Z");
  AdvanceSeconds(45);
  ASSERT_TRUE(log_.WaitFor(1));
  AdvanceSeconds(45);
  ASSERT_TRUE(log_.WaitFor(2));
  ASSERT_TRUE(scheduler->Shutdown());
  EXPECT_EQ(log_.Runs(),
            (std::vector<std::string>{"every@2026-01-01T10:01:05Z", "every@2026-01-01T10:01:50Z"}));
}

TEST_F(SchedulerTest, RunsMissedWhileStalledRunOnce) {
  auto scheduler = MakeScheduler();
  auto id = scheduler->AddCron("* * * * *", {}, log_.Record("job"));
  ASSERT_TRUE(id);
  scheduler->Start();
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 1s));
  // Three hours pass on the wall clock while the process does not run.
  wall_.Step(3h);
  AdvanceSeconds(1);
  ASSERT_TRUE(log_.WaitFor(1));
  EXPECT_EQ(DueText(scheduler->NextRun(*id).value()), "2026-01-01T13:01:00Z");
  AdvanceSeconds(30);
  ASSERT_TRUE(scheduler->Shutdown());
  EXPECT_EQ(log_.Runs(), std::vector<std::string>{"job@2026-01-01T10:01:00Z"});
}

// The clock is set back half an hour at 10:01:00, after the first runs: the cron job counts from
// the new time, the interval job keeps the 30 s it had left, the one-time job that ran stays
// gone and the one still ahead keeps its instant.
TEST_F(SchedulerTest, BackwardStepMovesRepeatingRunsToTheNewTime) {
  auto scheduler = MakeScheduler();
  auto cron = scheduler->AddCron("* * * * *", {}, log_.Record("cron"));
  auto every = scheduler->AddCron("@every 45s", {}, log_.Record("every"));
  auto ran = scheduler->AddOnce(WallAt("2026-01-01T10:00:30Z"), {}, log_.Record("ran"));
  auto ahead = scheduler->AddOnce(WallAt("2026-01-01T10:40:00Z"), {}, log_.Record("ahead"));
  ASSERT_TRUE(cron && every && ran && ahead);
  scheduler->Start();
  AdvanceSeconds(60);
  ASSERT_TRUE(log_.WaitFor(3));

  wall_.Step(-30min);
  AdvanceSeconds(1);
  EXPECT_EQ(DueText(scheduler->NextRun(*cron).value()), "2026-01-01T09:32:00Z");
  EXPECT_EQ(DueText(scheduler->NextRun(*every).value()), "2026-01-01T09:31:30Z");
  EXPECT_FALSE(scheduler->NextRun(*ran));
  EXPECT_EQ(DueText(scheduler->NextRun(*ahead).value()), "2026-01-01T10:40:00Z");

  AdvanceSeconds(29);
  ASSERT_TRUE(log_.WaitFor(4));
  AdvanceSeconds(30);
  ASSERT_TRUE(log_.WaitFor(5));
  AdvanceSeconds(15);
  ASSERT_TRUE(log_.WaitFor(6));
  ASSERT_TRUE(scheduler->Shutdown());
  std::vector<std::string> runs = log_.Runs();
  std::sort(runs.begin(), runs.begin() + 3);
  EXPECT_EQ(runs,
            (std::vector<std::string>{"cron@2026-01-01T10:01:00Z", "every@2026-01-01T10:00:45Z",
                                      "ran@2026-01-01T10:00:30Z", "every@2026-01-01T09:31:30Z",
                                      "cron@2026-01-01T09:32:00Z", "every@2026-01-01T09:32:15Z"}));
}

// Every job ran at 06:28; the clock is then set back. Two minutes back is a correction: the jobs at
// a fixed hour and minute (a range of hours included) keep their next runs, while those with a
// wildcard or a step in the minute or the hour run again as the clock passes 06:27 and 06:28 a
// second time. Four hours back, every job counts from the new time.
TEST_F(SchedulerTest, ABackwardStepRunsAFixedTimeJobAgainOnlyWhenItIsLarge) {
  const struct {
    std::chrono::minutes step;
    std::map<std::string, std::string> next;
  } cases[] = {
      {-2min,
       {{"fixed", "2026-01-02T06:28:00Z"},
        {"hours", "2026-01-01T07:28:00Z"},
        {"minutely", "2026-01-01T06:27:00Z"},
        {"hourly", "2026-01-01T06:28:00Z"},
        {"stepped", "2026-01-01T06:28:00Z"}}},
      {-4h,
       {{"fixed", "2026-01-01T06:28:00Z"},
        {"hours", "2026-01-01T06:28:00Z"},
        {"minutely", "2026-01-01T02:29:00Z"},
        {"hourly", "2026-01-01T03:28:00Z"},
        {"stepped", "2026-01-01T06:00:00Z"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.count());
    RunLog log;
    base::testing::SimulatedClock mono;
    base::testing::ScopedMonotonic installed(mono);
    base::testing::SimulatedWallClock wall(mono, WallAt("2026-01-01T06:27:30Z"));
    Scheduler scheduler({.clock = &wall, .zone = Zone()});
    const std::map<std::string, std::string> expressions = {{"fixed", "28 6 * * *"},
                                                            {"hours", "28 6-7 * * *"},
                                                            {"minutely", "* * * * *"},
                                                            {"hourly", "28 * * * *"},
                                                            {"stepped", "*/2 6 * * *"}};
    std::map<std::string, std::string> ids;
    for (const auto& [name, expression] : expressions) {
      auto id = scheduler.AddCron(expression, {}, log.Record(name));
      ASSERT_TRUE(id);
      ids[name] = *id;
    }
    scheduler.Start();
    const auto advance = [&](int seconds) {
      for (int second = 0; second < seconds; ++second) {
        ASSERT_TRUE(mono.WaitForDeadline(mono.Now() + 1s));
        mono.Advance(1s);
      }
    };
    advance(30);
    ASSERT_TRUE(log.WaitFor(5));
    wall.Step(c.step);
    advance(1);
    std::map<std::string, std::string> next;
    for (const auto& [name, id] : ids)
      next[name] = DueText(scheduler.NextRun(id).value());
    EXPECT_EQ(next, c.next);
    if (c.step == -2min) {
      advance(120);
      ASSERT_TRUE(log.WaitFor(9));
      ASSERT_TRUE(scheduler.Shutdown());
      std::vector<std::string> again = log.Runs();
      again.erase(again.begin(), again.begin() + 5);
      std::ranges::sort(again);
      EXPECT_EQ(again, (std::vector<std::string>{
                           "hourly@2026-01-01T06:28:00Z", "minutely@2026-01-01T06:27:00Z",
                           "minutely@2026-01-01T06:28:00Z", "stepped@2026-01-01T06:28:00Z"}));
    }
  }
}

// A job made with a last run ahead of the clock (an earlier run of the program ran it, and the
// clock was set back since) is placed as after a step back within one run: at a fixed hour and
// minute it comes next after that run when the run lies ahead by less than three hours, and
// otherwise, or with a wildcard or a step in its minute or hour, it counts from the clock.
TEST_F(SchedulerTest, ALastRunAheadOfTheClockPlacesTheFirstRunAsAStepBackDoes) {
  const struct {
    std::string expression;
    std::optional<std::string> last_run;
    std::string next;
  } cases[] = {
      {"28 10 * * *", "2026-01-01T10:28:00Z", "2026-01-02T10:28:00Z"},
      {"28 10-11 * * *", "2026-01-01T10:28:00Z", "2026-01-01T11:28:00Z"},
      {"28,29 10 * * *", "2026-01-01T10:28:00Z", "2026-01-01T10:29:00Z"},
      {"28 10 * * *", "2026-01-01T12:59:59Z", "2026-01-02T10:28:00Z"},
      {"28 10 * * *", "2026-01-01T13:00:00Z", "2026-01-01T10:28:00Z"},
      {"28 10 * * *", "2026-01-01T09:28:00Z", "2026-01-01T10:28:00Z"},
      {"28 10 * * *", std::nullopt, "2026-01-01T10:28:00Z"},
      {"28 * * * *", "2026-01-01T10:28:00Z", "2026-01-01T10:28:00Z"},
      {"*/2 10 * * *", "2026-01-01T10:28:00Z", "2026-01-01T10:02:00Z"},
      {"@hourly", "2026-01-01T11:00:00Z", "2026-01-01T11:00:00Z"},
  };
  auto scheduler = MakeScheduler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression + " last " + c.last_run.value_or("none"));
    JobOptions options;
    if (c.last_run) options.last_run = WallAt(*c.last_run);
    auto id = scheduler->AddCron(c.expression, std::move(options), log_.Record(c.expression));
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(DueText(scheduler->NextRun(*id).value()), c.next);
  }
}

// New York falls back at 06:00Z, 02:00 EDT becoming 01:00 EST: a job at hour 1 whose minute is a
// wildcard or a step runs in the second pass of the hour as well, one at 01:30 does not.
TEST_F(SchedulerTest, AFixedHourWithAWildcardMinuteRunsInBothPassesOfARepeatedHour) {
  base::testing::SimulatedClock mono;
  base::testing::ScopedMonotonic installed(mono);
  base::testing::SimulatedWallClock wall(mono, WallAt("2026-11-01T05:59:30Z"));
  Scheduler scheduler({.clock = &wall, .zone = LoadZone("America/New_York").value()});
  ASSERT_TRUE(scheduler.AddCron("* 1 * * *", {}, log_.Record("minutes")));
  ASSERT_TRUE(scheduler.AddCron("*/30 1 * * *", {}, log_.Record("half-hours")));
  auto fixed = scheduler.AddCron("30 1 * * *", {}, log_.Record("fixed"));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(DueText(scheduler.NextRun(*fixed).value()), "2026-11-02T06:30:00Z");
  scheduler.Start();
  for (int second = 0; second < 150; ++second) {
    ASSERT_TRUE(mono.WaitForDeadline(mono.Now() + 1s));
    mono.Advance(1s);
  }
  ASSERT_TRUE(log_.WaitFor(4));
  ASSERT_TRUE(scheduler.Shutdown());
  std::vector<std::string> runs = log_.Runs();
  std::ranges::sort(runs);
  EXPECT_EQ(runs, (std::vector<std::string>{
                      "half-hours@2026-11-01T06:00:00Z", "minutes@2026-11-01T06:00:00Z",
                      "minutes@2026-11-01T06:01:00Z", "minutes@2026-11-01T06:02:00Z"}));
}

// Three minutes of the wall clock around each change of New York and Berlin, at the instant T
// of the change: a fixed time in the skipped hour runs at T, one in the repeated hour (whose
// first pass ran an hour before T) does not run again; the hourly and the minutely job run at
// every match of the new time, and nothing runs twice at T.
TEST_F(SchedulerTest, DaylightSavingChangesOnTheWallClock) {
  struct Case {
    std::string zone;
    std::string start;
    std::string fixed;
    std::vector<std::string> runs;  // sorted
  };
  const std::vector<Case> cases = {
      {"America/New_York",
       "2026-03-08T06:58:30Z",
       "30 2 * * *",
       {"fixed@2026-03-08T07:00:00Z", "hourly@2026-03-08T07:00:00Z",
        "minutely@2026-03-08T06:59:00Z", "minutely@2026-03-08T07:00:00Z",
        "minutely@2026-03-08T07:01:00Z"}},
      {"America/New_York",
       "2026-11-01T05:58:30Z",
       "0 1 * * *",
       {"hourly@2026-11-01T06:00:00Z", "minutely@2026-11-01T05:59:00Z",
        "minutely@2026-11-01T06:00:00Z", "minutely@2026-11-01T06:01:00Z"}},
      {"Europe/Berlin",
       "2026-03-29T00:58:30Z",
       "30 2 * * *",
       {"fixed@2026-03-29T01:00:00Z", "hourly@2026-03-29T01:00:00Z",
        "minutely@2026-03-29T00:59:00Z", "minutely@2026-03-29T01:00:00Z",
        "minutely@2026-03-29T01:01:00Z"}},
      {"Europe/Berlin",
       "2026-10-25T00:58:30Z",
       "0 2 * * *",
       {"hourly@2026-10-25T01:00:00Z", "minutely@2026-10-25T00:59:00Z",
        "minutely@2026-10-25T01:00:00Z", "minutely@2026-10-25T01:01:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " from " + c.start);
    RunLog log;
    base::testing::SimulatedClock mono;
    base::testing::ScopedMonotonic installed(mono);
    base::testing::SimulatedWallClock wall(mono, WallAt(c.start));
    Scheduler scheduler({.clock = &wall, .zone = LoadZone(c.zone).value()});
    ASSERT_TRUE(scheduler.AddCron(c.fixed, {}, log.Record("fixed")));
    ASSERT_TRUE(scheduler.AddCron("0 * * * *", {}, log.Record("hourly")));
    ASSERT_TRUE(scheduler.AddCron("* * * * *", {}, log.Record("minutely")));
    scheduler.Start();
    for (int second = 0; second < 180; ++second) {
      ASSERT_TRUE(mono.WaitForDeadline(mono.Now() + 1s));
      mono.Advance(1s);
    }
    ASSERT_TRUE(log.WaitFor(c.runs.size()));
    ASSERT_TRUE(scheduler.Shutdown());
    std::vector<std::string> runs = log.Runs();
    std::ranges::sort(runs);
    EXPECT_EQ(runs, c.runs);
  }
}

// A delay of 90 s on an every-minute job: the run due at 10:02 falls into the delay of the run
// due at 10:01.
TEST_F(SchedulerTest, SingletonSkipsRunsDueWhileTheLastOneWaitsOrRuns) {
  struct Case {
    bool singleton;
    std::vector<std::string> runs;
  };
  const std::vector<Case> cases = {
      {true, {"job@2026-01-01T10:01:00Z+90s"}},
      {false, {"job@2026-01-01T10:01:00Z+90s", "job@2026-01-01T10:02:00Z+90s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.singleton ? "singleton" : "overlapping");
    RunLog log;
    base::testing::SimulatedClock mono;
    base::testing::ScopedMonotonic installed(mono);
    base::testing::SimulatedWallClock wall(mono, WallAt("2026-01-01T10:00:00Z"));
    Scheduler scheduler({.clock = &wall, .zone = Zone()});
    auto id = scheduler.AddCron("* * * * *", Delayed(90s, c.singleton), log.Record("job"));
    ASSERT_TRUE(id);
    scheduler.Start();
    // To 10:03:40: the runs due at 10:01 and 10:02 have had their delay, the one of 10:03 not.
    for (int second = 0; second < 220; ++second) {
      ASSERT_TRUE(mono.WaitForDeadline(mono.Now() + 1s));
      mono.Advance(1s);
    }
    ASSERT_TRUE(log.WaitFor(c.runs.size()));
    ASSERT_TRUE(scheduler.Shutdown());
    EXPECT_EQ(log.Runs(), c.runs);
  }
}

TEST_F(SchedulerTest, DelayHoldsATimerNotAWorker) {
  auto scheduler = MakeScheduler(1);
  ASSERT_TRUE(scheduler->AddCron("* * * * *", Delayed(1h), log_.Record("late")));
  ASSERT_TRUE(scheduler->AddCron("* * * * *", {}, log_.Record("prompt")));
  scheduler->Start();
  AdvanceSeconds(60);
  ASSERT_TRUE(log_.WaitFor(1));
  EXPECT_EQ(log_.Runs(), std::vector<std::string>{"prompt@2026-01-01T10:01:00Z"});
}

TEST_F(SchedulerTest, ShutdownEndsADelayAtOnceAndThatRunDoesNothing) {
  auto scheduler = MakeScheduler();
  ASSERT_TRUE(scheduler->AddCron("* * * * *", Delayed(1h), log_.Record("job")));
  scheduler->Start();
  AdvanceSeconds(60);
  // The run's delay timer and the loop's wait.
  ASSERT_TRUE(clock().WaitForPending(2));
  ASSERT_TRUE(scheduler->Shutdown());
  EXPECT_EQ(clock().Pending(), 0u);
  Advance(2h);
  EXPECT_TRUE(log_.Runs().empty());
  EXPECT_FALSE(scheduler->Shutdown());
  EXPECT_FALSE(scheduler->AddCron("* * * * *", {}, log_.Record("after")));
}

TEST_F(SchedulerTest, RemovedJobStopsAndItsDelayedRunDoesNothing) {
  auto scheduler = MakeScheduler();
  auto delayed = scheduler->AddCron("* * * * *", Delayed(30s), log_.Record("delayed"));
  auto kept = scheduler->AddCron("* * * * *", {}, log_.Record("kept"));
  ASSERT_TRUE(delayed && kept);
  scheduler->Start();
  AdvanceSeconds(61);
  ASSERT_TRUE(log_.WaitFor(1));
  ASSERT_TRUE(scheduler->Remove(*delayed));
  EXPECT_FALSE(scheduler->Remove(*delayed));
  EXPECT_FALSE(scheduler->NextRun(*delayed));
  ASSERT_EQ(scheduler->Jobs().size(), 1u);
  EXPECT_EQ(scheduler->Jobs()[0].id, *kept);
  AdvanceSeconds(60);
  ASSERT_TRUE(log_.WaitFor(2));
  ASSERT_TRUE(scheduler->Shutdown());
  EXPECT_EQ(log_.Runs(),
            (std::vector<std::string>{"kept@2026-01-01T10:01:00Z", "kept@2026-01-01T10:02:00Z"}));
}

TEST_F(SchedulerTest, OneTimeJobRunsOnceThenLeavesTheList) {
  auto scheduler = MakeScheduler();
  auto soon = scheduler->AddOnce(WallAt("2026-01-01T10:00:30Z"), {}, log_.Record("soon"));
  ASSERT_TRUE(soon);
  EXPECT_EQ(DueText(scheduler->NextRun(*soon).value()), "2026-01-01T10:00:30Z");
  scheduler->Start();
  // Due at creation: runs at once, without the clock moving.
  ASSERT_TRUE(scheduler->AddOnce(WallAt("2026-01-01T09:00:00Z"), {}, log_.Record("past")));
  ASSERT_TRUE(log_.WaitFor(1));
  // After its last job has run the scheduler sleeps with no deadline.
  AdvanceSeconds(30);
  ASSERT_TRUE(log_.WaitFor(2));
  ASSERT_TRUE(scheduler->Shutdown());
  EXPECT_EQ(log_.Runs(),
            (std::vector<std::string>{"past@2026-01-01T09:00:00Z", "soon@2026-01-01T10:00:30Z"}));
  EXPECT_TRUE(scheduler->Jobs().empty());
}

}  // namespace
}  // namespace belmoric::cron
