#include "internal/base/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace belmoric::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, FifoWithinCapacity) {
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.TryPush(1));
  EXPECT_TRUE(queue.TryPush(2));
  EXPECT_FALSE(queue.TryPush(3));
  EXPECT_FALSE(queue.PushFor(3, 10ms));
  EXPECT_EQ(queue.TryPop(), 1);
  EXPECT_EQ(queue.PopFor(1s), 2);
  EXPECT_EQ(queue.PopFor(10ms), std::nullopt);
}

TEST(BoundedQueueTest, CloseDrainsThenEnds) {
  BoundedQueue<std::string> queue(4);
  queue.TryPush("a");
  queue.Close();
  EXPECT_FALSE(queue.TryPush("b"));
  EXPECT_EQ(queue.Pop(), "a");
  EXPECT_EQ(queue.Pop(), std::nullopt);
}

TEST(BoundedQueueTest, CloseWakesBlockedProducerAndConsumer) {
  BoundedQueue<int> full(1);
  full.TryPush(0);
  BoundedQueue<int> empty(1);
  std::thread producer([&] { EXPECT_FALSE(full.PushFor(1, 10s)); });
  std::thread consumer([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  producer.join();
  consumer.join();
}

TEST(BoundedQueueTest, StopSignalEndsWaits) {
  BoundedQueue<int> queue(1);
  Signal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.Close();
  });
  auto far = std::chrono::steady_clock::now() + 10s;
  EXPECT_EQ(queue.PopUntil(far, stop), std::nullopt);
  stopper.join();
  queue.TryPush(1);
  EXPECT_FALSE(queue.PushUntil(2, far, stop));
}

TEST(BoundedQueueTest, ManyProducersNothingLost) {
  BoundedQueue<int> queue(8);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(queue.PushFor(1, 10s));
    });
  }
  long total = 0;
  for (int i = 0; i < 4 * kPerProducer; ++i) total += queue.PopFor(10s).value_or(0);
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, 4 * kPerProducer);
}

}  // namespace
}  // namespace belmoric::base
