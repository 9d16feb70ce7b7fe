/*
 * Exercises retryWithBackoff on a simulated clock, so pauses of several seconds take no real time.
 * Where a pause can occur, the retry runs in a task of its own while the test body waits for the
 * deadline it sets, then advances the clock or cancels the context. The result is read only after
 * that task has been waited for. The recorded log entries show which retries were scheduled and
 * with what pause.
 */
#include "internal/modules/plugin_manager/retry_backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;

class RetryWithBackoffTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // Must stay above logger_: members are initialized in the order of declaration, and logger_ is
  // built from this handler.
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::Logger logger_{records_};
};

// The pauses double from the base and nothing runs again before its pause is over.
TEST_F(RetryWithBackoffTest, PausesTwoThenFourSecondsAndReturnsTheLastFailure) {
  // Atomic because the test body reads it while the retry task is still alive.
  std::atomic<int> calls = 0;
  std::optional<base::Result<>> result;
  base::TaskGroup tasks;
  tasks.Go("retry", [&] {
    result = retryWithBackoff(
        3, 2s,
        [&]() -> base::Result<> { return base::Fail(base::Errorf("attempt {} failed", ++calls)); },
        logger_, "plugin package download");
  });
  const auto start = clock().Now();
  // Waiting for the deadline first proves that the retry has entered its pause. If the clock moved
  // earlier, the pause would be counted from a later time and the deadlines below would not match.
  ASSERT_TRUE(clock().WaitForDeadline(start + 2s));
  EXPECT_EQ(calls, 1);
  Advance(2s);
  // The second attempt runs at start + 2s and its pause is twice the first, 4s, so the next
  // deadline is start + 6s.
  ASSERT_TRUE(clock().WaitForDeadline(start + 6s));
  EXPECT_EQ(calls, 2);
  Advance(4s);
  tasks.Wait();
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().Message(),
            "plugin package download failed after 3 attempts: attempt 3 failed");

  const auto scheduled = records_->RecordsOf("plugin manager operation retry scheduled");
  // Three attempts schedule two retries; the third failure is the last and leaves no record.
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(logging::testing::AttrText(scheduled[0], "retry_in"), "2s");
  EXPECT_EQ(logging::testing::AttrText(scheduled[1], "retry_in"), "4s");
  EXPECT_EQ(logging::testing::AttrText(scheduled[1], "attempt"), "2");
  EXPECT_EQ(logging::testing::AttrText(scheduled[1], "max_attempts"), "3");
  EXPECT_EQ(logging::testing::AttrText(scheduled[1], "operation"), "plugin package download");
  EXPECT_EQ(logging::testing::AttrText(scheduled[1], "error"), "attempt 2 failed");
}

// The end of the context ends a pause under way at once, and a failure once it has ended is the
// last: nothing more is tried.
TEST_F(RetryWithBackoffTest, AnEndedContextStopsTheRetries) {
  // Both cases must end alike, with one call made and the same error text, although the
  // cancellation reaches the retry at different points.
  for (const bool during_pause : {true, false}) {
    SCOPED_TRACE(during_pause ? "ended during the pause" : "ended during the attempt");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<int> calls = 0;
    std::optional<base::Result<>> result;
    base::TaskGroup tasks;
    tasks.Go("retry", [&, ctx = ctx, cancel = cancel] {
      result = retryWithBackoff(
          3, 2s,
          [&]() -> base::Result<> {
            // Cancels inside the first attempt, which then still reports its own failure; that
            // failure has to be the one named in the result.
            if (++calls == 1 && !during_pause) cancel();
            return base::Fail(base::Errorf("attempt {} failed", calls.load()));
          },
          logger_, "plugin package download", ctx);
    });
    if (during_pause) {
      // The cancellation must find the retry already pausing, else this case would turn into the
      // other one.
      ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 2s));
      cancel();
    }
    tasks.Wait();
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(base::Is(result->error(), base::ErrCanceled));
    EXPECT_EQ(result->error().Message(),
              "plugin package download stopped after 1 of 3 attempts: attempt 1 failed");
    // A pause that was cut short must not leave its timer behind on the clock.
    EXPECT_EQ(clock().Pending(), 0u);
  }
}

// The call is made directly on the test's thread, since a first attempt that succeeds never waits
// for the clock to be advanced.
TEST_F(RetryWithBackoffTest, ASuccessEndsTheRetries) {
  int calls = 0;
  auto ok = retryWithBackoff(
      3, 2s,
      [&]() -> base::Result<> {
        ++calls;
        return {};
      },
      logger_, "op");
  EXPECT_TRUE(ok);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock().Pending(), 0u);
}

}  // namespace
}  // namespace belmoric::plugin_manager
