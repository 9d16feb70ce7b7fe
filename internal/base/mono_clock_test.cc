#include "internal/base/mono_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/bounded_queue.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/one_shot.h"
#include "internal/base/retry.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/timer.h"

namespace belmoric::base {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedTime;

class SimulatedClockTest : public ::testing::Test, protected SimulatedTime {};

TEST_F(SimulatedClockTest, TimerFiresAtItsDeadlineAndNotBefore) {
  std::atomic<int> fired = 0;
  Timer timer = AfterFunc(10s, [&] { ++fired; });
  Advance(9999ms);
  EXPECT_EQ(fired, 0);
  Advance(1ms);
  EXPECT_EQ(fired, 1);
  Advance(1h);
  EXPECT_EQ(fired, 1);
}

TEST_F(SimulatedClockTest, StoppedTimerNeverFires) {
  std::atomic<int> fired = 0;
  Timer timer = AfterFunc(1s, [&] { ++fired; });
  EXPECT_TRUE(timer.Stop());
  Advance(2s);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(clock().Pending(), 0u);
}

TEST_F(SimulatedClockTest, TimerCallbackSeesItsOwnDeadlineAndMayArmTheNext) {
  std::vector<MonoClock::time_point> seen;
  const auto start = clock().Now();
  Timer second;
  Timer first = AfterFunc(1s, [&] {
    seen.push_back(Monotonic().Now());
    second = AfterFunc(1s, [&] { seen.push_back(Monotonic().Now()); });
  });
  Advance(5s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0] - start, 1s);
  EXPECT_EQ(seen[1] - start, 2s);
  EXPECT_EQ(clock().Now() - start, 5s);
}

TEST_F(SimulatedClockTest, ContextDeadlineEndsExactlyAtItsTime) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  EXPECT_EQ(ctx.Remaining(), 3s);
  Advance(2999ms);
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_EQ(ctx.Remaining(), 1ms);
  Advance(1ms);
  ASSERT_TRUE(ctx.IsDone());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(ctx.Remaining(), 0ns);
  cancel();
}

// Runs `wait` on a thread once the clock shows it pending, advances to one tick before its
// deadline and then to the deadline, and reports how far the clock had moved when it returned.
template <class Wait>
void ExpectWaitEndsAtDeadline(testing::SimulatedClock& clock, Wait wait) {
  const auto start = clock.Now();
  std::atomic<bool> returned = false;
  MonoClock::time_point returned_at;
  TaskGroup tasks;
  tasks.Go("waiter", [&] {
    wait();
    returned_at = Monotonic().Now();
    returned = true;
  });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(4999ms);
  EXPECT_FALSE(returned);
  clock.Advance(1ms);
  tasks.Wait();
  EXPECT_EQ(returned_at - start, 5s);
}

TEST_F(SimulatedClockTest, TimedWaitsEndExactlyAtTheirDeadline) {
  Signal signal;
  ExpectWaitEndsAtDeadline(clock(), [&] { EXPECT_FALSE(signal.WaitFor(5s)); });
  BoundedQueue<int> queue(1);
  ExpectWaitEndsAtDeadline(clock(), [&] { EXPECT_FALSE(queue.PopFor(5s).has_value()); });
  ASSERT_TRUE(queue.TryPush(1));
  ExpectWaitEndsAtDeadline(clock(), [&] { EXPECT_FALSE(queue.PushFor(2, 5s)); });
  OneShot<int> slot;
  ExpectWaitEndsAtDeadline(clock(), [&] { EXPECT_FALSE(slot.WaitFor(5s).has_value()); });
  Signal other;
  ExpectWaitEndsAtDeadline(clock(), [&] {
    EXPECT_FALSE(WaitAny({&signal, &other}, Monotonic().After(5s)).has_value());
  });
}

TEST_F(SimulatedClockTest, WaitEndsWithoutTheClockWhenItsConditionComesTrue) {
  Signal signal;
  TaskGroup tasks;
  std::atomic<bool> result = false;
  tasks.Go("waiter", [&] { result = signal.WaitFor(1h); });
  ASSERT_TRUE(clock().WaitForPending(1));
  signal.Close();
  tasks.Wait();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock().Pending(), 0u);
}

TEST_F(SimulatedClockTest, OnlyACallThatWaitsForNoTimedWaitReturnsWithoutTimePassing) {
  Signal closed;
  closed.Close();
  EXPECT_TRUE(clock().ReturnsWithoutTimePassing([&] { EXPECT_TRUE(closed.WaitFor(1h)); }));

  // The call runs out its wait once the clock moves on, and the test goes on.
  const auto before = clock().Now();
  Signal never;
  std::atomic<bool> waited_out = false;
  EXPECT_FALSE(clock().ReturnsWithoutTimePassing([&] { waited_out = !never.WaitFor(1h); }, 50ms));
  EXPECT_TRUE(waited_out);
  EXPECT_GE(clock().Now() - before, 1h);
}

// Each waiter's condition notes the clock whenever it is checked: the last check, at the wake-up,
// must see the clock standing at that waiter's own deadline, however many deadlines one advance
// passes.
TEST_F(SimulatedClockTest, WaitersWithDifferentDeadlinesWakeInDeadlineOrder) {
  constexpr int kWaiters = 8;
  struct Waiter {
    Mutex mu;
    CondVar cv;
    MonoClock::time_point last_check;
  };
  std::vector<Waiter> waiters(kWaiters);
  const auto start = clock().Now();
  TaskGroup tasks;
  // Started in reverse, so that start order and deadline order differ.
  for (int i = kWaiters - 1; i >= 0; --i) {
    tasks.Go("waiter", [&, i] {
      Waiter& w = waiters[i];
      MutexLock lock(w.mu);
      (void)Monotonic().WaitUntil(w.mu, w.cv, start + std::chrono::seconds(i + 1), [&] {
        w.last_check = Monotonic().Now();
        return false;
      });
    });
  }
  ASSERT_TRUE(clock().WaitForPending(kWaiters));
  Advance(std::chrono::seconds(kWaiters));
  tasks.Wait();
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(waiters[i].last_check - start, std::chrono::seconds(i + 1)) << "waiter " << i;
  }
}

TEST_F(SimulatedClockTest, AdvancingWithNothingPendingOnlyMovesTime) {
  const auto start = clock().Now();
  Advance(0s);
  Advance(1h);
  EXPECT_EQ(clock().Now() - start, 1h);
  EXPECT_FALSE(clock().NextDeadline().has_value());
  // A deadline already passed ends a wait at once.
  Signal signal;
  EXPECT_FALSE(signal.WaitUntil(start));
}

// A retry's pauses arm one another: the steps end where the retry does, and a timer beyond a
// step's reach keeps its place.
TEST_F(SimulatedClockTest, AdvanceUntilStepsThroughAChainOfWaitsAndNoFurther) {
  const auto start = clock().Now();
  std::atomic<int> unrelated_fired = 0;
  Timer unrelated = AfterFunc(1s, [&] { ++unrelated_fired; });
  std::atomic<bool> succeeded = false;
  TaskGroup tasks;
  tasks.Go("retrier", [&] {
    const RetryPolicy policy{
        .attempts = 5, .first_pause = 10ms, .growth = RetryPolicy::Growth::kLinear};
    succeeded = Retry(policy, {}, [](int attempt) -> Result<> {
                  if (attempt < 4) return Fail(Error("not yet"));
                  return {};
                }).has_value();
  });
  EXPECT_TRUE(clock().AdvanceUntil([&] { return succeeded.load(); }, 100ms));
  tasks.Wait();
  // The pauses of 10, 20 and 30 ms, and nothing more.
  EXPECT_EQ(clock().Now() - start, 60ms);
  EXPECT_EQ(unrelated_fired, 0);
  EXPECT_EQ(clock().NextDeadline(), start + 1s);
}

TEST_F(SimulatedClockTest, AdvanceUntilTakesNoStepBeyondItsReachNorOnceDone) {
  Signal never;
  std::atomic<bool> waited_out = false;
  TaskGroup tasks;
  tasks.Go("waiter", [&] { waited_out = !never.WaitFor(1s); });
  ASSERT_TRUE(clock().WaitForPending(1));
  const auto start = clock().Now();
  EXPECT_FALSE(clock().AdvanceUntil([&] { return waited_out.load(); }, 999ms, 20ms));
  EXPECT_EQ(clock().Now(), start);
  // A condition that holds already takes no step, however far the reach.
  EXPECT_TRUE(clock().AdvanceUntil([] { return true; }, 1h));
  EXPECT_EQ(clock().Now(), start);

  EXPECT_TRUE(clock().AdvanceUntil([&] { return waited_out.load(); }, 1s));
  EXPECT_EQ(clock().Now(), start + 1s);
  tasks.Wait();
}

TEST_F(SimulatedClockTest, WaitAnyReportsTheFirstClosedSignal) {
  Signal a, b, c;
  b.Close();
  EXPECT_EQ(WaitAny({&a, &b, &c}), 1u);
  TaskGroup tasks;
  std::optional<std::size_t> got;
  tasks.Go("waiter", [&] { got = WaitAny({&a, &c}); });
  c.Close();
  tasks.Wait();
  EXPECT_EQ(got, 1u);
}

TEST(RealClockTest, TimersAndWaitsRunOnRealTime) {
  ASSERT_EQ(&Monotonic(), &RealMonotonic());
  const auto start = std::chrono::steady_clock::now();
  Signal fired;
  Timer timer = AfterFunc(20ms, [&] { fired.Close(); });
  EXPECT_TRUE(fired.WaitFor(10s));
  Signal never;
  EXPECT_FALSE(never.WaitFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(ctx.Done().WaitFor(10s));
  cancel();
}

// The timer thread sleeps until its earliest timer and is woken only for an earlier one: each
// step fails by hanging until the 10 s wait gives up if a timer is missed.
TEST(RealClockTest, TimerThreadWakesForEarlierTimersAndFindsLaterOnes) {
  ASSERT_EQ(&Monotonic(), &RealMonotonic());
  Signal far_fired;
  Timer far = AfterFunc(1h, [&] { far_fired.Close(); });

  Signal earlier;
  Timer earlier_timer = AfterFunc(5ms, [&] { earlier.Close(); });
  EXPECT_TRUE(earlier.WaitFor(10s)) << "a timer before the one slept for did not wake the thread";

  Signal first_fired;
  Timer first = AfterFunc(20ms, [&] { first_fired.Close(); });
  Signal later;
  Timer later_timer = AfterFunc(40ms, [&] { later.Close(); });
  EXPECT_TRUE(first.Stop());
  EXPECT_TRUE(later.WaitFor(10s)) << "a timer after a cancelled one was lost";
  EXPECT_FALSE(first_fired.IsClosed());

  Signal chained;
  Timer inner;
  Timer outer = AfterFunc(5ms, [&] { inner = AfterFunc(5ms, [&] { chained.Close(); }); });
  EXPECT_TRUE(chained.WaitFor(10s)) << "a timer armed from a callback was lost";

  EXPECT_TRUE(far.Stop());
  EXPECT_FALSE(far_fired.IsClosed());
}

}  // namespace
}  // namespace belmoric::base
