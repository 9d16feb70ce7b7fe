#include "internal/base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/one_shot.h"
#include "internal/base/timer.h"

namespace belmoric::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, ClosesOnceAndWakesWaiters) {
  Signal signal;
  std::atomic<int> woken = 0;
  std::thread a([&] {
    signal.Wait();
    ++woken;
  });
  std::thread b([&] {
    if (signal.WaitFor(10s)) ++woken;
  });
  EXPECT_FALSE(signal.WaitFor(10ms));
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
  std::atomic<bool> finished = false;
  auto id = signal.OnClose([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread closer([&] { signal.Close(); });
  while (!entered) std::this_thread::yield();
  EXPECT_FALSE(signal.RemoveOnClose(id));
  EXPECT_TRUE(finished);
  closer.join();
}

TEST(SignalTest, WakerEndsAWaitOnAnotherCondition) {
  Signal stop;
  std::mutex mu;
  std::condition_variable cv;
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    stop.Close();
  });
  {
    SignalWaker waker(stop, mu, cv);
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return stop.IsClosed(); }));
  }
  closer.join();
}

TEST(OneShotTest, HoldsOneValueAndDropsTheRest) {
  OneShot<int> slot;
  EXPECT_TRUE(slot.TryPut(1));
  EXPECT_FALSE(slot.TryPut(2));
  EXPECT_EQ(slot.WaitFor(1s), 1);
  EXPECT_EQ(slot.WaitFor(10ms), std::nullopt);
  Signal stop;
  stop.Close();
  EXPECT_EQ(slot.WaitUntil(std::chrono::steady_clock::now() + 10s, stop), std::nullopt);
}

TEST(OneShotTest, WaiterReceivesALaterPut) {
  OneShot<std::string> slot;
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    slot.TryPut("registered");
  });
  EXPECT_EQ(slot.WaitFor(10s), "registered");
  producer.join();
}

TEST(TimerTest, FiresOnceUnlessStopped) {
  Signal fired;
  std::atomic<int> count = 0;
  // Due long after it is stopped, however slowly this thread gets to the Stop.
  const auto stopped_due = std::chrono::steady_clock::now() + 300ms;
  Timer stopped = AfterFuncAt(stopped_due, [&] { count += 100; });
  Timer timer = AfterFunc(10ms, [&] {
    ++count;
    fired.Close();
  });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_TRUE(fired.WaitFor(10s));
  std::this_thread::sleep_until(stopped_due + 50ms);
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(timer.Stop());
}

TEST(TimerTest, EarlierTimerAddedLaterFiresFirst) {
  std::mutex mu;
  std::vector<int> order;
  Signal done;
  Timer late = AfterFunc(200ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(2);
    done.Close();
  });
  Timer early = AfterFunc(10ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(1);
  });
  ASSERT_TRUE(done.WaitFor(10s));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace belmoric::base
