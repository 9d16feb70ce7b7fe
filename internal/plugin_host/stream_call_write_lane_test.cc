/*
 * Checks the buffer hint's rule on its own, then the lane's queue and its single writes. The
 * fixture's transport completes nothing itself: a write stays in flight until the test calls
 * WriteDone, which starts the next queued write on the test's own thread. That makes the order of
 * starts exact, and started() can be compared as a whole list.
 */
#include "internal/plugin_host/stream_call_write_lane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::plugin_host {
namespace {

using ::testing::ElementsAre;

constexpr std::size_t kSmall = 10;
constexpr std::size_t kLarge = 20 * 1024;

TEST(QueuedWriteOptionsTest, OnlyASmallFrontWithMoreBehindItWaitsForCompany) {
  struct Case {
    std::size_t queued;
    std::size_t front_size;
    bool buffer_hint;
  };
  // Both conditions are tried at their edges: one message against two, and 16383 bytes, which
  // still gets the hint, against 16384, which does not.
  const Case cases[] = {
      {1, kSmall, false},    {2, kSmall, true},     {3, 16 * 1024 - 1, true},
      {2, 16 * 1024, false}, {1, 16 * 1024, false}, {5, kLarge, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueuedWriteOptions(c.queued, c.front_size).get_buffer_hint(), c.buffer_hint)
        << c.queued << " queued, front of " << c.front_size;
  }
}

// A lane whose transport records each write it is handed; the test completes them.
class WriteLaneTest : public ::testing::Test {
 protected:
  struct Started {
    std::string message;
    bool buffer_hint;
    bool operator==(const Started&) const = default;
  };

  std::vector<Started> started() {
    base::MutexLock lock(mu_);
    return started_;
  }

  base::Mutex mu_;
  std::vector<Started> started_ BELMORIC_GUARDED_BY(mu_);
  // Runs under the lane's lock and then takes the fixture's, so a test must not call into the lane
  // while holding mu_. The message is copied because the lane drops its own once the write
  // completes.
  WriteLane<std::string> lane_{[this](const std::string* message, grpc::WriteOptions options) {
    base::MutexLock lock(mu_);
    started_.push_back({*message, options.get_buffer_hint()});
  }};
};

TEST_F(WriteLaneTest, QueuedWritesStartOneAtATimeInOrderWithTheHintAsTheQueueStands) {
  ASSERT_TRUE(lane_.EnqueueNow("a", kSmall));
  ASSERT_TRUE(lane_.EnqueueNow("b", kSmall));
  ASSERT_TRUE(lane_.EnqueueNow("c", kLarge));
  ASSERT_TRUE(lane_.EnqueueNow("d", kSmall));
  // "a" was alone when it started, so it has no hint; the later messages do not change a write
  // already in flight.
  EXPECT_THAT(started(), ElementsAre(Started{"a", false}));

  lane_.WriteDone(true);
  lane_.WriteDone(true);
  lane_.WriteDone(true);
  // "b" starts with three queued and is small, so it gets the hint. "c" still has "d" behind it
  // but its 20480 bytes are too many, and "d" is the last one.
  EXPECT_THAT(started(), ElementsAre(Started{"a", false}, Started{"b", true}, Started{"c", false},
                                     Started{"d", false}));
  lane_.WriteDone(true);
  EXPECT_TRUE(lane_.Flush());
}

TEST_F(WriteLaneTest, OneMessageIsAlwaysLetInAndRoomIsReportedOnceWithoutTheLanesLock) {
  constexpr std::size_t kLimit = 100;
  // 300 bytes against a limit of 100 pass without waiting because the queue is empty.
  ASSERT_TRUE(lane_.Enqueue("over the limit alone", kLimit * 3, kLimit));
  int ready = 0;
  ASSERT_FALSE(lane_.WhenRoom(kLimit, [&] {
    ++ready;
    // As the stream bridge's pump does: the lane is free to take the next message.
    EXPECT_TRUE(lane_.EnqueueNow("from the callback", kSmall));
  }));
  EXPECT_EQ(ready, 0);

  // The completion empties the queue, so the callback is moved out and run after the lock is
  // released; its EnqueueNow takes that lock again.
  lane_.WriteDone(true);
  EXPECT_EQ(ready, 1);
  // Only the callback's 10 bytes are queued, below 100, so WhenRoom answers at once and does not
  // keep this callback. The next completion therefore leaves ready at 1.
  EXPECT_TRUE(lane_.WhenRoom(kLimit, [&] { ++ready; }));
  lane_.WriteDone(true);
  EXPECT_EQ(ready, 1);
  EXPECT_THAT(started(), ElementsAre(Started{"over the limit alone", false},
                                     Started{"from the callback", false}));
}

TEST_F(WriteLaneTest, AFailedWriteDropsWhatWasQueuedAndRefusesTheRest) {
  ASSERT_TRUE(lane_.EnqueueNow("a", kSmall));
  ASSERT_TRUE(lane_.EnqueueNow("b", kSmall));
  lane_.WriteDone(false);

  EXPECT_THAT(started(), ElementsAre(Started{"a", false}));
  EXPECT_FALSE(lane_.Flush());
  // Returns without waiting even at a limit of 1, since a failed queue counts as having room and
  // then refuses the message.
  EXPECT_FALSE(lane_.Enqueue("c", kSmall, 1));
  EXPECT_FALSE(lane_.EnqueueNow("d", kSmall));
  // Room, in that Enqueue refuses at once.
  EXPECT_TRUE(lane_.WhenRoom(1, [] {}));
  EXPECT_THAT(started(), ElementsAre(Started{"a", false}));
}

TEST_F(WriteLaneTest, TheCloseLetsAWaitingEnqueueGoAndStartsNothingMore) {
  constexpr std::size_t kLimit = 100;
  ASSERT_TRUE(lane_.EnqueueNow("in flight", kLimit));
  // Brings the queue to 110 bytes, over the limit of 100, so that both WhenRoom and the Enqueue
  // below find no room.
  ASSERT_TRUE(lane_.EnqueueNow("queued", kSmall));
  bool ready = false;
  ASSERT_FALSE(lane_.WhenRoom(kLimit, [&] { ready = true; }));
  bool waiting_enqueue = true;
  base::TaskGroup tasks;
  // The task may reach Enqueue before or after the close; it gets false either way, so the test
  // needs no ordering between the two.
  tasks.Go("enqueue", [&] { waiting_enqueue = lane_.Enqueue("waits", kSmall, kLimit); });

  // Close hands the callback back instead of running it, so ready stays false until the test calls
  // it.
  std::function<void()> room_ready = lane_.Close();
  tasks.Wait();
  EXPECT_FALSE(waiting_enqueue);
  ASSERT_TRUE(room_ready);
  room_ready();
  EXPECT_TRUE(ready);
  EXPECT_FALSE(lane_.EnqueueNow("after", kSmall));
  EXPECT_EQ(lane_.StartWrite("single"), nullptr);

  // The write in flight completes; what was queued behind it never starts.
  lane_.WriteDone(true);
  EXPECT_THAT(started(), ElementsAre(Started{"in flight", false}));
}

TEST_F(WriteLaneTest, SingleWritesGoOneAtATimeAndAnInFlightOneOutlivesTheClose) {
  auto first = lane_.StartWrite("first");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(lane_.StartWrite("too early"), nullptr);
  lane_.WriteDone(true);
  EXPECT_EQ(first->TryTake(), true);

  auto second = lane_.StartWrite("second");
  ASSERT_NE(second, nullptr);
  // Nobody has called WhenRoom, so the returned function is empty and converts to false.
  EXPECT_FALSE(lane_.Close());
  EXPECT_EQ(lane_.StartWrite("after the close"), nullptr);
  // The close leaves the completion unanswered; only WriteDone settles it, here with false.
  EXPECT_EQ(second->TryTake(), std::nullopt);
  lane_.WriteDone(false);
  EXPECT_EQ(second->TryTake(), false);
  EXPECT_THAT(started(), ElementsAre(Started{"first", false}, Started{"second", false}));
}

}  // namespace
}  // namespace belmoric::plugin_host
