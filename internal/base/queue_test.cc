/*
 * Checks a BoundedQueue for order, capacity, closing and waiting, first on one thread, then with
 * threads blocked on a simulated clock, and last with four producers running at once. The wait
 * tests ask the clock for the expected number of pending waits before they close, pop or advance,
 * so the other thread is known to be blocked when the event comes. Joining that thread then shows
 * that the event ended its wait.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/bounded_queue.h"
#include "internal/base/testing/simulated_clock.h"

namespace belmoric::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, FifoWithinCapacity) {
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.TryPush(1));
  EXPECT_TRUE(queue.TryPush(2));
  EXPECT_FALSE(queue.TryPush(3));
  EXPECT_EQ(queue.TryPop(), 1);
  EXPECT_EQ(queue.PopFor(1s), 2);
  EXPECT_EQ(queue.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, CloseDrainsThenEnds) {
  BoundedQueue<std::string> queue(4);
  queue.TryPush("a");
  queue.Close();
  // Refused because of the close: three of the four places are still free.
  EXPECT_FALSE(queue.TryPush("b"));
  EXPECT_EQ(queue.Pop(), "a");
  EXPECT_EQ(queue.Pop(), std::nullopt);
}

class BoundedQueueWaitTest : public ::testing::Test, protected testing::SimulatedTime {};

// The waits are timed only so that the clock shows them pending; what ends them is the close.
TEST_F(BoundedQueueWaitTest, CloseWakesBlockedProducerAndConsumer) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.TryPush(0));
  BoundedQueue<int> empty(1);
  std::thread producer([&] { EXPECT_FALSE(full.PushFor(1, 10s)); });
  std::thread consumer([&] { EXPECT_EQ(empty.PopFor(10s), std::nullopt); });
  ASSERT_TRUE(clock().WaitForPending(2));
  // Simulated time must read the same at the end, which shows that neither wait ran to its 10s
  // limit.
  const auto before = clock().Now();
  full.Close();
  empty.Close();
  producer.join();
  consumer.join();
  EXPECT_EQ(clock().Now(), before);
}

TEST_F(BoundedQueueWaitTest, StopSignalEndsWaits) {
  BoundedQueue<int> queue(1);
  Signal stop;
  const auto far = clock().Now() + 10s;
  std::thread consumer([&] { EXPECT_EQ(queue.PopUntil(far, stop), std::nullopt); });
  ASSERT_TRUE(clock().WaitForPending(1));
  stop.Close();
  consumer.join();
  // The signal ended the wait but did not close the queue, so a push with room still succeeds.
  ASSERT_TRUE(queue.TryPush(1));
  EXPECT_FALSE(queue.PushUntil(2, far, stop));
  EXPECT_EQ(queue.Size(), 1u);
}

TEST_F(BoundedQueueWaitTest, PushWaitsForRoomUntilItsDeadline) {
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.TryPush(1));
  std::thread producer([&] { EXPECT_TRUE(queue.PushFor(2, 10s)); });
  ASSERT_TRUE(clock().WaitForPending(1));
  // One second short of the limit, so the push is still waiting when the pop makes room.
  Advance(9s);
  EXPECT_EQ(queue.TryPop(), 1);
  producer.join();
  EXPECT_EQ(queue.TryPop(), 2);
}

TEST(BoundedQueueTest, ManyProducersNothingLost) {
  BoundedQueue<int> queue(8);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i)
        ASSERT_TRUE(queue.PushFor(1, 10s));
    });
  }
  long total = 0;
  // Every item is 1 and a pop that times out adds 0, so the total counts the items received.
  for (int i = 0; i < 4 * kPerProducer; ++i)
    total += queue.PopFor(10s).value_or(0);
  for (auto& t : producers)
    t.join();
  EXPECT_EQ(total, 4 * kPerProducer);
}

}  // namespace
}  // namespace belmoric::base
