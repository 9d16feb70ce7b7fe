/*
 * Exercises the context tree in real time: ends by cancel, by deadline and through a parent, the
 * reason each leaves, and children derived while the parent is being cancelled. Waits on Done
 * allow up to 10s but return once the context ends, so the long bound costs time only on failure.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace belmoric::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context background = Context::Background();
  EXPECT_FALSE(background.IsDone());
  EXPECT_FALSE(background.Err().has_value());
  EXPECT_FALSE(background.Deadline().has_value());
  EXPECT_EQ(background.Remaining(), std::chrono::nanoseconds::max());
}

TEST(ContextTest, CancelReachesChildrenWithTheParentsReason) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_parent();
  EXPECT_TRUE(grandchild.Done().WaitFor(10s));
  // The grandchild ends through the child, which records its reason before closing its signal, so
  // the child's reason is already there.
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  cancel_child();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  // Long enough that the context is still running when it is first looked at.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  EXPECT_GT(ctx.Remaining(), 0ns);
  EXPECT_LE(ctx.Remaining(), 300ms);
  EXPECT_TRUE(ctx.Done().WaitFor(10s));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(ctx.Remaining(), 0ns);
  // A later cancel does not change the reason.
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineNeverExceedsTheParents) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The requested 1h gives way to the parent's own time point, so the two are exactly equal.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.Done().WaitFor(10s));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  cancel_child();
  cancel_parent();
}

TEST(ContextTest, ExpiredOrHugeTimeouts) {
  auto [expired, cancel_expired] = WithTimeout(Context::Background(), -1s);
  // No wait is needed: a deadline in the past is handled while the context is being made.
  EXPECT_TRUE(expired.IsDone());
  EXPECT_TRUE(Is(*expired.Err(), ErrDeadlineExceeded));
  auto [forever, cancel_forever] =
      WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(forever.IsDone());
  // The largest timeout counts as no deadline at all, so no timer is set.
  EXPECT_FALSE(forever.Deadline().has_value());
  cancel_expired();
  cancel_forever();
}

TEST(ContextTest, CancelledParentGivesCancelledChild) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  cancel_child();
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  // A child derived while its parent is being cancelled must still end with the parent's reason.
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Context::Background());
    std::atomic<int> not_cancelled{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The copy of root shares its node, so the main thread's cancel reaches it.
      threads.emplace_back([root = root, &not_cancelled] {
        for (int j = 0; j < 50; ++j) {
          auto [ctx, cancel_ctx] = WithTimeout(root, 1h);
          // Looked at after deriving: if root has ended by now, the child must end too, whether it
          // was made before, during or after the cancel. While root still runs, nothing is asked
          // of the child.
          if (root.IsDone()) {
            if (!ctx.Done().WaitFor(10s) || !Is(*ctx.Err(), ErrCanceled)) ++not_cancelled;
          }
          cancel_ctx();
        }
      });
    }
    // Called while the threads may still be deriving, which is the race under test.
    cancel();
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(not_cancelled.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace belmoric::base
