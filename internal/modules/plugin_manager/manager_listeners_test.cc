/*
 * Checks what wakes the reconcile tasks and what each wake-up leads to. A test starts the tasks,
 * then publishes an event or advances the simulated clock, and reads the outcome from the recorded
 * steps and log records that all tasks share. The tasks run on their own threads, so a test waits
 * until a timer is pending before it moves the clock, and until a step is recorded before it
 * counts calls. An advance made too early would come before the deadline it is meant to reach.
 */
#include "internal/modules/plugin_manager/manager_listeners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/core/exchanges.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_manager/testing/recording_steps.h"

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Hands out the given draws in turn, then repeats the last one.
shared::UniformDraw Draws(std::deque<double> draws) {
  return [draws = std::move(draws)]() mutable {
    const double draw = draws.front();
    // The last draw stays in the queue, so front() has an element on each call as long as the list
    // was not empty at the start.
    if (draws.size() > 1) draws.pop_front();
    return draw;
  };
}

// The reconcile tasks on a real bus and the simulated clock, over an empty store (so every pass
// rejects the roster and goes on with sweep and janitor) with the other operations recorded.
class ReconcileTasksTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // Stop waits for a pass under way, so no task still uses the members when they are destroyed. It
  // may be called twice, which lets a test stop the tasks itself.
  void TearDown() override {
    tasks_.Stop();
    cancel_();
  }

  void Start(ReconcileTasks::Options options) { tasks_.Start(ctx_, options); }

  void Publish(const std::string& topic) {
    // A fatal assertion ends only this helper, not the calling test; a lost event then shows up as
    // a failed wait.
    ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange), topic, "test", {}, ""));
  }

  std::size_t Passes() const { return steps_->CallsOf("check").size(); }
  // A pass sweeps too, so this counts the sweeps of passes along with those of the idle listener.
  std::size_t Sweeps() const { return steps_->CallsOf("sweep").size(); }

  base::testing::TempDir store_;
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  std::shared_ptr<testing::RecordingSteps> steps_ = std::make_shared<testing::RecordingSteps>();
  ReconcileLock reconcile_lock_;
  std::shared_ptr<ReconcilePass> pass_ = std::make_shared<ReconcilePass>(
      ReconcilePass::Parts{.bus = bus_,
                           .plugin_dir = store_.path().string(),
                           .start_roster = {"store"},
                           .reconcile_lock = reconcile_lock_,
                           .steps = steps_,
                           .tracking = std::make_shared<AutostartTracking>(),
                           .live_roster =
                               [] {
                                 return std::vector<std::string>{"store", "web"};
                               },
                           .logger = logging::Logger(records_)});
  // Declared after the pass and the bus, so it is destroyed before them.
  ReconcileTasks tasks_{pass_, bus_, logging::Logger(records_)};
  std::pair<base::Context, base::CancelFunc> started_ =
      base::WithCancel(base::Context::Background());
  const base::Context& ctx_ = started_.first;
  const base::CancelFunc& cancel_ = started_.second;
};

TEST_F(ReconcileTasksTest, AnAutostartChangeRunsOnePass) {
  Start({});
  Publish("autostart.changed");
  // The janitor is the last step of a pass; once it is recorded, the check and the sweep are as
  // well.
  ASSERT_TRUE(steps_->WaitForCalls("janitor", 1));
  EXPECT_THAT(steps_->CallsOf("check"), ElementsAre("check [store web]"));
  EXPECT_THAT(steps_->CallsOf("sweep"), ElementsAre("sweep [store web]"));
  auto checking = records_->RecordsOf("checking for plugin updates");
  ASSERT_EQ(checking.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(checking[0], "trigger"), "autostart list changed");
}

TEST_F(ReconcileTasksTest, EveryIdleEventSweepsEvenWithNothingParked) {
  Start({});
  Publish("workload.idle.web.a1b2c3d4");
  Publish("workload.idle.store.e5f6g7h8");
  ASSERT_TRUE(steps_->WaitForCalls("sweep", 2));
  EXPECT_THAT(steps_->CallsOf("sweep"), ElementsAre("sweep [store web]", "sweep [store web]"));
  // An idle event leads to a sweep alone, without a catalog check.
  EXPECT_EQ(Passes(), 0u);
  // Nothing parked: the listener sleeps in its receive and arms no timer.
  EXPECT_FALSE(clock().WaitForPending(1, 200ms));
}

TEST_F(ReconcileTasksTest, ParkedChangesAreSweptEveryThirtySecondsWithoutEvents) {
  // Set before Start, so that the listener's first look already finds something parked and arms
  // the deadline.
  steps_->SetHasDeferrals(true);
  Start({});
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(29s);
  EXPECT_EQ(Sweeps(), 0u);
  Advance(1s);
  ASSERT_TRUE(steps_->WaitForCalls("sweep", 1));
  // The next deadline counts from the end of the last sweep: swept at 30s, due again at 60s.
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(29s);
  EXPECT_EQ(Sweeps(), 1u);
  Advance(1s);
  ASSERT_TRUE(steps_->WaitForCalls("sweep", 2));
}

TEST_F(ReconcileTasksTest, AnIdleEventRestartsTheSweepInterval) {
  steps_->SetHasDeferrals(true);
  Start({.idle_sweep_interval = 10s});
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(6s);
  Publish("workload.idle.web.a1b2c3d4");
  ASSERT_TRUE(steps_->WaitForCalls("sweep", 1));
  // Waits for this very deadline, since the old timer might still be pending. The event's sweep at
  // 6s moves the due time from 10s to 16s, so the 9s advance to 15s passes the old one without a
  // sweep.
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 10s));
  Advance(9s);
  EXPECT_EQ(Sweeps(), 1u);
  Advance(1s);
  ASSERT_TRUE(steps_->WaitForCalls("sweep", 2));
}

TEST_F(ReconcileTasksTest, AnIntervalPastTheClocksRangeLeavesTheSweepsToIdleEvents) {
  steps_->SetHasDeferrals(true);
  // Added to the current time this interval would overflow; SweepDue returns the clock's maximum
  // instead, and no timer is armed although a change is parked.
  Start({.idle_sweep_interval = std::chrono::nanoseconds::max()});
  EXPECT_FALSE(clock().WaitForPending(1, 200ms));
  Publish("workload.idle.web.a1b2c3d4");
  ASSERT_TRUE(steps_->WaitForCalls("sweep", 1));
  EXPECT_FALSE(clock().WaitForPending(1, 200ms));
  EXPECT_EQ(Sweeps(), 1u);
}

TEST_F(ReconcileTasksTest, APassThatParksAChangeArmsTheSweep) {
  // The pass's catalog check parks an upgrade, as a busy dependent would make it do.
  steps_->SetCatalogCheck([steps = steps_.get()](const std::vector<std::string>&) {
    // Changes the answer while the idle listener is already waiting without a deadline. It looks
    // again only because RunPass calls noteDeferralsChanged after the pass.
    steps->SetHasDeferrals(true);
    return base::Result<>{};
  });
  Start({.idle_sweep_interval = 10s});
  Publish("autostart.changed");
  ASSERT_TRUE(steps_->WaitForCalls("janitor", 1));
  ASSERT_TRUE(clock().WaitForPending(1));
  // Taken as a baseline because the pass has swept once itself; only the sweep after the 10s is to
  // be counted.
  const std::size_t after_pass = Sweeps();
  Advance(10s);
  ASSERT_TRUE(steps_->WaitForCalls("sweep", after_pass + 1));
}

TEST_F(ReconcileTasksTest, ThePeriodicCheckerDrawsAFreshJitterForEveryWait) {
  // 100 s moved by -25 %, then by just under +25 %.
  Start({.check_interval = 100s, .draw = Draws({0.0, 0.9999999})});
  ASSERT_TRUE(clock().WaitForPending(1));
  // The first wait is 100s less a quarter, 75s, so nothing may run at 74s.
  Advance(74s);
  EXPECT_EQ(Passes(), 0u);
  Advance(1s);
  ASSERT_TRUE(steps_->WaitForCalls("janitor", 1));
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(123s);
  EXPECT_EQ(Passes(), 1u);
  Advance(1s);
  ASSERT_TRUE(steps_->WaitForCalls("janitor", 2));
  auto checking = records_->RecordsOf("checking for plugin updates");
  ASSERT_EQ(checking.size(), 2u);
  EXPECT_EQ(logging::testing::AttrText(checking[1], "trigger"), "periodic upgrade check");
  // The log gives the configured interval, 100s, before any jitter is applied.
  EXPECT_EQ(logging::testing::AttrText(records_->RecordsOf("starting periodic upgrade checker")[0],
                                       "interval"),
            "1m40s");
}

TEST_F(ReconcileTasksTest, TheDelayedCheckerRunsOnePass) {
  // A draw of 0.5 lies in the middle of the jitter range and leaves the delay at exactly 300s.
  Start({.upgrade_after_start = 300s, .draw = Draws({0.5})});
  ASSERT_TRUE(clock().WaitForPending(1));
  EXPECT_EQ(logging::testing::AttrText(records_->RecordsOf("delayed upgrade check scheduled")[0],
                                       "delay"),
            "5m0s");
  Advance(299s);
  EXPECT_EQ(Passes(), 0u);
  Advance(1s);
  ASSERT_TRUE(steps_->WaitForCalls("janitor", 1));
  EXPECT_EQ(
      logging::testing::AttrText(records_->RecordsOf("checking for plugin updates")[0], "trigger"),
      "delayed upgrade check");
  // Its task has ended: only the two listeners are left.
  tasks_.Stop();
  // Stop has waited for the tasks, so this count is final.
  EXPECT_EQ(Passes(), 1u);
}

TEST_F(ReconcileTasksTest, StopEndsEveryTaskPromptly) {
  steps_->SetHasDeferrals(true);
  Start({.check_interval = 1h, .upgrade_after_start = 1h});
  // The three timers belong to the two checkers and the idle listener's sweep deadline. The
  // autostart listener waits without one, which is why four tasks run.
  ASSERT_TRUE(clock().WaitForPending(3));
  EXPECT_EQ(tasks_.Running(), 4u);
  EXPECT_TRUE(clock().ReturnsWithoutTimePassing([&] { tasks_.Stop(); }));
  EXPECT_EQ(tasks_.Running(), 0u);
  EXPECT_TRUE(records_->Has("stopping periodic upgrade checker"));
  EXPECT_TRUE(records_->Has("delayed upgrade check cancelled"));
  // The stop also wakes the idle listener while a change is parked, but it looks for the stop
  // before it would sweep.
  EXPECT_THAT(steps_->Calls(), IsEmpty());
}

TEST_F(ReconcileTasksTest, TheContextsEndStopsEveryTask) {
  Start({.check_interval = 1h, .upgrade_after_start = 1h});
  // With nothing parked, only the two checkers have timers.
  ASSERT_TRUE(clock().WaitForPending(2));
  cancel_();
  // Both records are awaited before Stop is called, so it is the cancelled context that ended the
  // checkers.
  ASSERT_TRUE(records_->WaitFor("stopping periodic upgrade checker"));
  ASSERT_TRUE(records_->WaitFor("delayed upgrade check cancelled"));
  // The listeners end too: an event published now runs nothing.
  EXPECT_TRUE(clock().ReturnsWithoutTimePassing([&] { tasks_.Stop(); }));
  EXPECT_THAT(steps_->Calls(), IsEmpty());
}

}  // namespace
}  // namespace belmoric::plugin_manager
