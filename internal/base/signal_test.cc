#include "internal/base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/one_shot.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/timer.h"

namespace belmoric::base {
namespace {

using namespace std::chrono_literals;

class SignalWaitTest : public ::testing::Test, protected testing::SimulatedTime {};

TEST_F(SignalWaitTest, ClosesOnceAndWakesWaiters) {
  Signal signal;
  std::atomic<int> woken = 0;
  std::thread a([&] {
    signal.Wait();
    ++woken;
  });
  std::thread b([&] {
    if (signal.WaitFor(10s)) ++woken;
  });
  ASSERT_TRUE(clock().WaitForPending(1));
  EXPECT_FALSE(signal.IsClosed());
  EXPECT_TRUE(signal.Close());
  EXPECT_FALSE(signal.Close());
  a.join();
  b.join();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(signal.IsClosed());
}

TEST(SignalTest, CallbacksRunOnceAndCanBeRemoved) {
  Signal signal;
  int ran = 0;
  auto kept = signal.OnClose([&] { ++ran; });
  auto removed = signal.OnClose([&] { ran += 100; });
  EXPECT_NE(kept, 0u);
  EXPECT_TRUE(signal.RemoveOnClose(removed));
  signal.Close();
  signal.Close();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(signal.RemoveOnClose(kept));
  // Registering on a closed signal runs the callback at once.
  EXPECT_EQ(signal.OnClose([&] { ran += 10; }), 0u);
  EXPECT_EQ(ran, 11);
}

TEST(SignalTest, RemoveWaitsForARunningCallback) {
  Signal signal;
  std::atomic<bool> entered = false;
  std::atomic<bool> removing = false;
  std::atomic<bool> finished = false;
  // The callback finishes only once the removal has been asked for, so a removal that did not
  // wait would see it unfinished.
  auto id = signal.OnClose([&] {
    entered = true;
    while (!removing)
      std::this_thread::yield();
    finished = true;
  });
  std::thread closer([&] { signal.Close(); });
  while (!entered)
    std::this_thread::yield();
  removing = true;
  EXPECT_FALSE(signal.RemoveOnClose(id));
  EXPECT_TRUE(finished);
  closer.join();
}

TEST(SignalTest, WakerEndsAWaitOnAnotherCondition) {
  Signal stop;
  Mutex mu;
  CondVar cv;
  SignalWaker waker(stop, mu, cv);
  MutexLock lock(mu);
  // The closer gets the lock only once the wait below has released it, so the close always
  // comes to a thread already waiting.
  std::thread closer([&] {
    { MutexLock waiting(mu); }
    stop.Close();
  });
  // Bounded, and without a predicate that the close alone makes true: a waker that never
  // notifies must fail here rather than pass once the wait runs out.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  bool woken = true;
  {
    NativeLock native(mu);
    while (!stop.IsClosed() && woken)
      woken = cv.native().wait_until(native.get(), limit) == std::cv_status::no_timeout;
  }
  lock.Unlock();
  closer.join();
  EXPECT_TRUE(woken) << "the close did not wake the wait";
}

TEST_F(SignalWaitTest, OneShotHoldsOneValueAndDropsTheRest) {
  OneShot<int> slot;
  EXPECT_TRUE(slot.TryPut(1));
  EXPECT_FALSE(slot.TryPut(2));
  EXPECT_EQ(slot.WaitFor(1s), 1);
  EXPECT_EQ(slot.TryTake(), std::nullopt);
  Signal stop;
  stop.Close();
  EXPECT_EQ(slot.WaitUntil(clock().Now() + 10s, stop), std::nullopt);
}

TEST_F(SignalWaitTest, OneShotWaiterReceivesALaterPut) {
  OneShot<std::string> slot;
  std::optional<std::string> got;
  std::thread waiter([&] { got = slot.WaitFor(10s); });
  ASSERT_TRUE(clock().WaitForPending(1));
  EXPECT_TRUE(slot.TryPut("registered"));
  waiter.join();
  EXPECT_EQ(got, "registered");
}

TEST_F(SignalWaitTest, TimerFiresOnceUnlessStopped) {
  int count = 0;
  Timer stopped = AfterFunc(300ms, [&] { count += 100; });
  Timer timer = AfterFunc(10ms, [&] { ++count; });
  EXPECT_TRUE(stopped.Stop());
  Advance(1s);
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(timer.Stop());
}

TEST_F(SignalWaitTest, EarlierTimerAddedLaterFiresFirst) {
  std::vector<int> order;
  Timer late = AfterFunc(200ms, [&] { order.push_back(2); });
  Timer early = AfterFunc(10ms, [&] { order.push_back(1); });
  Advance(200ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace belmoric::base
