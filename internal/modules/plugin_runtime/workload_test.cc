/*
 * Drives the stop grace of busy plugins through the runtime's real stopper, on a clock the tests
 * advance themselves. A test reports a plugin busy, runs the blocking stop in a task, waits until
 * the grace has set its deadline, and only then moves time, reports idle or ends the stream.
 * Moving earlier would race with the wait being tested. Results are read from log records, bus
 * events and a counter that stands in for the graceful-stop signal; the last test leaves the real
 * signal in place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/lifecyclepolicy/policy.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::RegisterLine;

class WorkloadTest : public testing::RuntimeTest {
 protected:
  // Starts `count` plugins that stay up until their session closes; the grace waits look at the
  // stream only once an hour unless `poll` says otherwise.
  void Launch(int count = 1, std::chrono::nanoseconds poll = 1h) {
    // The replaced signal reports success but touches no process, so a grace can end only through
    // an idle report, a lost stream or the ceiling.
    PluginRuntimeOptions options = Options();
    options.workload_liveness_poll = poll;
    options.graceful_stop_signal = [this](PluginInstance&) -> base::Result<> {
      ++nudges_;
      return {};
    };
    StartRuntime(options);
    for (int i = 0; i < count; ++i) {
      const std::string name = "busy" + std::to_string(i);
      store_.Install(name, "1.0.0", RegisterLine(name) + "\nexec cat");
      auto id = Internals().StartPlugin(name);
      ASSERT_TRUE(id) << id.error().Message();
      ids_.push_back(*id);
      // Takes the event each start produces, so that later event checks begin with an empty queue.
      ASSERT_TRUE(NextEvent());
    }
  }

  std::vector<std::string> ids_;
  // Atomic because the signal callback runs on the stopping tasks, several of them at once in the
  // module stop.
  std::atomic<int> nudges_{0};
  base::TaskGroup stops_;
};

TEST_F(WorkloadTest, OnlyABusyToIdleChangeIsAnnounced) {
  Launch();
  const std::string& id = ids_[0];
  runtime_->NotifyPluginWorkloadState(id, false, "", "");
  runtime_->NotifyPluginWorkloadState(id, true, "job", "backup");
  runtime_->NotifyPluginWorkloadState(id, true, "job", "backup");
  runtime_->NotifyPluginWorkloadState(id, false, "job", "done");
  // The four reports are idle to idle, idle to busy, busy to busy and busy to idle. This first
  // frame carrying the idle topic shows that the three before the last announced nothing.
  auto frame = module::testing::NextFrame(*events_);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->topic, "workload.idle.busy0");
  EXPECT_EQ(frame->envelope.payload(), id);
  EXPECT_EQ(frame->envelope.source(), "agent-core:plugin-runtime");
  runtime_->NotifyPluginWorkloadState(id, false, "", "");
  EXPECT_TRUE(NoMoreEvents());

  // An instance on its way out is no longer announced.
  runtime_->NotifyPluginWorkloadState("busy0.gone1234", true, "job", "");
  // This is a busy to idle change too, but the id is in no table, so no event may follow.
  runtime_->NotifyPluginWorkloadState("busy0.gone1234", false, "", "");
  EXPECT_TRUE(NoMoreEvents());
}

TEST_F(WorkloadTest, OnlyUpgradesAndShutdownsWaitForABusyWorkload) {
  Launch(3);
  const char* reasons[] = {"suspend", "timeout", "error"};
  // Each reason needs its own plugin, since a stop uses the instance up. The stops run on the
  // test's own thread, where a grace would block with nobody to advance the clock.
  for (int i = 0; i < 3; ++i) {
    runtime_->NotifyPluginWorkloadState(ids_[i], true, "job", "");
    ASSERT_TRUE(Internals().stopper().stopPluginDetailed(ids_[i], reasons[i])) << reasons[i];
  }
  EXPECT_FALSE(logs_.Has("waiting for busy plugin workload before stop"));
  EXPECT_EQ(nudges_, 0);
}

TEST_F(WorkloadTest, AShutdownGoesOnWhenTheWorkloadTurnsIdle) {
  Launch();
  runtime_->NotifyPluginWorkloadState(ids_[0], true, "interactive-session", "shell");
  stops_.Go("stop",
            [this] { EXPECT_TRUE(Internals().stopper().stopPluginDetailed(ids_[0], "shutdown")); });
  const auto grace = lifecyclepolicy::For("interactive-session").StopGrace;
  // Once this deadline is pending the stop is inside its grace, so the idle report below has to
  // wake a waiter instead of arriving before it.
  ASSERT_TRUE(clock().WaitForDeadline(base::Monotonic().Now() + grace));
  Advance(5s);
  runtime_->NotifyPluginWorkloadState(ids_[0], false, "", "");
  stops_.Wait();
  EXPECT_EQ(nudges_, 1);
  EXPECT_FALSE(logs_.Has("plugin workload grace ceiling reached"));
  EXPECT_TRUE(logs_.Has("workload grace released"));
}

TEST_F(WorkloadTest, AWorkloadThatStaysBusyHoldsTheStopForItsClassGraceOnly) {
  Launch();
  // A class nobody knows gets the grace of "job".
  runtime_->NotifyPluginWorkloadState(ids_[0], true, "render-farm", "");
  stops_.Go("stop",
            [this] { EXPECT_TRUE(Internals().stopper().stopPluginDetailed(ids_[0], "upgrade")); });
  // The expected length is taken from "job" although the report said "render-farm"; a different
  // fallback would leave this deadline unset and fail the wait.
  const auto grace = lifecyclepolicy::For("job").StopGrace;
  ASSERT_TRUE(clock().WaitForDeadline(base::Monotonic().Now() + grace));
  Advance(grace);
  stops_.Wait();
  EXPECT_TRUE(logs_.Has("plugin workload grace ceiling reached"));
  // The grace is used once per instance.
  EXPECT_EQ(nudges_, 1);
}

TEST_F(WorkloadTest, ALostStreamReleasesTheGraceWithinOnePoll) {
  Launch(1, 250ms);
  runtime_->NotifyPluginWorkloadState(ids_[0], true, "job", "");
  stops_.Go("stop",
            [this] { EXPECT_TRUE(Internals().stopper().stopPluginDetailed(ids_[0], "shutdown")); });
  // With a 250ms poll the waiter's nearest deadline is the next look at the stream, not the end of
  // the class grace.
  ASSERT_TRUE(clock().WaitForDeadline(base::Monotonic().Now() + 250ms));
  // The stopping instance has left the table; the end of its stream still reaches it.
  runtime_->NotifyPluginRpcStreamClosed(ids_[0]);
  Advance(250ms);
  stops_.Wait();
  EXPECT_FALSE(logs_.Has("plugin workload grace ceiling reached"));
  auto released = logs_.Records("workload grace released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(module::testing::LogCapture::Attr(released[0], "cause"), "liveness_lost");
}

TEST_F(WorkloadTest, ModuleStopGivesEveryBusyPluginTheSameGrace) {
  Launch(3);
  for (const std::string& id : ids_)
    runtime_->NotifyPluginWorkloadState(id, true, "job", "");
  stops_.Go("module-stop", [this] { (void)runtime_->Stop(); });
  const auto grace = lifecyclepolicy::For("job").StopGrace;
  const auto deadline = base::Monotonic().Now() + grace;
  // Three waits pending together show that the graces run side by side. One after another, the
  // single advance below would release only the first.
  ASSERT_TRUE(clock().WaitForPending(3));
  ASSERT_TRUE(clock().WaitForDeadline(deadline));
  Advance(grace);
  stops_.Wait();
  EXPECT_EQ(logs_.Records("plugin workload grace ceiling reached").size(), 3u);
  EXPECT_EQ(nudges_, 3);
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

TEST_F(WorkloadTest, ABusyPluginThatObeysTheShutdownDrainIsStoppedNotCrashed) {
  PluginRuntimeOptions options = Options();
  options.workload_liveness_poll = 1h;
  StartRuntime(options);
  // Ended by the drain's SIGTERM, which it does not catch.
  store_.Install("drainer", "1.0.0", RegisterLine("drainer") + "\nexec cat");
  auto id = Internals().StartPlugin("drainer");
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(NextEvent());
  runtime_->NotifyPluginWorkloadState(*id, true, "job", "");

  // The clock is not advanced here: the exit caused by the signal must end the grace by itself.
  stops_.Go("module-stop", [this] { (void)runtime_->Stop(); });
  stops_.Wait();
  EXPECT_THAT(NextEvents(1), ::testing::ElementsAre("stopped." + *id + " reason=shutdown"));
  auto released = logs_.Records("workload grace released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(module::testing::LogCapture::Attr(released[0], "cause"), "process_exit");
  auto exited = logs_.Records("plugin process exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(module::testing::LogCapture::Attr(exited[0], "reason"), "shutdown");
  EXPECT_FALSE(logs_.Has("scheduling restart"));
  // A zero exponent, with no restart logged, shows that an exit during the grace was counted as
  // part of the shutdown and not as a crash.
  EXPECT_EQ(Internals().restarts().restartBackoffExp("drainer"), 0);
  EXPECT_TRUE(NoMoreEvents());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
