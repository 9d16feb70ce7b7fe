/*
 * Drives Clock::WaitUntil from a background task while the test moves simulated time by hand. Each
 * test starts the wait, lets it go to sleep, then changes time or readiness and reads the result
 * through Finish.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/simulated_wall_clock.h"

namespace belmoric::base {
namespace {

using namespace std::chrono_literals;

class ClockWaitTest : public ::testing::Test, protected testing::SimulatedTime {
 protected:
  // Starts a wait on the wall clock until `deadline`; Finish() gives its result.
  void StartWait(Clock::time_point deadline) {
    tasks_.Go("wall wait", [this, deadline] {
      MutexLock lock(mu_);
      const bool ready = wall_.WaitUntil(mu_, cv_, deadline, [this] { return ready_; });
      result_ = ready;
      woke_at_ = wall_.Now();
    });
  }

  bool Finish() {
    // The task writes result_ and woke_at_, so they are read only after it has ended.
    tasks_.Wait();
    return result_.value();
  }

  testing::SimulatedWallClock wall_{clock(), Clock::time_point(std::chrono::hours(500000))};
  Mutex mu_;
  CondVar cv_;
  bool ready_ = false;
  std::optional<bool> result_;
  Clock::time_point woke_at_;
  TaskGroup tasks_;
};

TEST_F(ClockWaitTest, EndsAtTheWallDeadlineInWaitsOfAtMostASecond) {
  const auto deadline = wall_.Now() + 2500ms;
  StartWait(deadline);
  // The 2500ms are cut into waits of 1000, 1000 and 500ms, the last being what is left.
  for (auto slice : {1000ms, 1000ms, 500ms}) {
    ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + slice));
    Advance(slice);
  }
  EXPECT_FALSE(Finish());
  EXPECT_EQ(woke_at_, deadline);
}

TEST_F(ClockWaitTest, NoticesAForwardStepWithinASecond) {
  const auto deadline = wall_.Now() + 1h;
  StartWait(deadline);
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 1s));
  // The sleep in progress runs on monotonic time, so the new wall time is read only when the
  // one-second slice runs out.
  wall_.Step(2h);
  Advance(1s);
  EXPECT_FALSE(Finish());
  EXPECT_GE(woke_at_, deadline);
}

TEST_F(ClockWaitTest, ReadyEndsTheWaitEarly) {
  StartWait(wall_.Now() + 1h);
  ASSERT_TRUE(clock().WaitForPending(1));
  {
    // Set under the lock, so the change cannot fall between the waiter's check and its sleep.
    MutexLock lock(mu_);
    ready_ = true;
  }
  cv_.NotifyAll();
  EXPECT_TRUE(Finish());
}

}  // namespace
}  // namespace belmoric::base
