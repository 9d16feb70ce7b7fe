/*
 * Checks when Retry makes its attempts, what it tells the observer and how it ends, all in
 * simulated time. RunRetry puts Retry on a second thread while the test thread steps the clock
 * from one pause's end to the next, so the recorded times are exact. The signal tests instead
 * leave the clock alone, so that only the closed signal can end the retries.
 */
#include "internal/base/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/testing/simulated_clock.h"

namespace belmoric::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// Runs Retry on a thread of its own and moves the simulated clock to each pause's end, recording
// when every attempt ran, measured from the start.
class RetryTest : public ::testing::Test, public testing::SimulatedTime {
 protected:
  // Filled in by the retrying thread and read by the test only after the join, so it needs no
  // lock.
  struct Run {
    std::expected<void, RetryFailure> outcome;
    std::vector<std::chrono::nanoseconds> attempts_at;
    std::vector<std::optional<std::chrono::nanoseconds>> told_pauses;
  };

  // Fails every attempt before `succeed_at` (never, when 0).
  Run RunRetry(const RetryPolicy& policy, int succeed_at, const Signal& end) {
    Run run;
    const auto start = clock().Now();
    std::thread retrying([&] {
      run.outcome = Retry(
          policy, {&end},
          [&](int attempt) -> Result<> {
            run.attempts_at.push_back(clock().Now() - start);
            if (attempt == succeed_at) return {};
            return Fail(Errorf("attempt {} failed", attempt));
          },
          [&](int, const Error&, std::optional<std::chrono::nanoseconds> pause) {
            run.told_pauses.push_back(pause);
          });
    });
    // A pause follows every attempt but the last, and the clock stands still through each
    // attempt, so the pauses are known in advance and each one is the only wait pending.
    const int attempts = succeed_at > 0 ? succeed_at : std::max(policy.attempts, 1);
    // One pause fewer than attempts: five attempts that all fail are stepped through with four
    // advances.
    for (int pause = 1; pause < attempts; ++pause) {
      // The deadline is read only once the wait is known to be pending, as before that there is no
      // pause end to move to.
      if (!clock().WaitForPending(1)) {
        ADD_FAILURE() << "pause " << pause << " of " << attempts - 1 << " was never armed";
        break;
      }
      clock().AdvanceTo(*clock().NextDeadline());
    }
    // All expected pauses are over by now, so the thread must finish without the clock moving; one
    // more pause would show up here.
    EXPECT_TRUE(clock().ReturnsWithoutTimePassing([&] { retrying.join(); }))
        << "Retry paused more often than " << attempts - 1 << " times";
    return run;
  }

  // Not closed by any test, so runs that use it end by success or by running out of attempts.
  Signal never_;
};

TEST_F(RetryTest, PausesGrowAsThePolicySays) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::vector<std::chrono::nanoseconds> attempts_at;
  };
  // The times are running sums of the pauses. Doubling from 1s pauses 1, 2, 4 and 8s, giving 0, 1,
  // 3, 7, 15; the 3s cap turns that into 1, 2, 3 and 3s, giving 0, 1, 3, 6, 9; linear from 2s
  // pauses 2, 4 and 6s, giving 0, 2, 6, 12.
  const Case cases[] = {
      {"doubling", {5, 1s}, {0s, 1s, 3s, 7s, 15s}},
      {"doubling up to a cap", {5, 1s, RetryPolicy::Growth::kDoubling, 3s}, {0s, 1s, 3s, 6s, 9s}},
      {"linear", {4, 2s, RetryPolicy::Growth::kLinear}, {0s, 2s, 6s, 12s}},
      {"a single attempt", {1, 1s}, {0s}},
      {"no attempts asked still tries once", {0, 1s}, {0s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run run = RunRetry(c.policy, 0, never_);
    EXPECT_THAT(run.attempts_at, ElementsAreArray(c.attempts_at));
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(run.outcome.error().attempts_made, static_cast<int>(c.attempts_at.size()));
    EXPECT_FALSE(run.outcome.error().stopped);
    EXPECT_EQ(run.outcome.error().last.Message(),
              "attempt " + std::to_string(c.attempts_at.size()) + " failed");
    // The observer is called once per failure, the last included, so there are as many entries as
    // attempts.
    ASSERT_EQ(run.told_pauses.size(), c.attempts_at.size());
    EXPECT_EQ(run.told_pauses.back(), std::nullopt) << "no pause follows the last failure";
  }
}

TEST_F(RetryTest, ASuccessEndsTheRetries) {
  Run run = RunRetry({5, 1s}, 3, never_);
  EXPECT_TRUE(run.outcome.has_value());
  // Adding 0ns turns each element into nanoseconds, the type of the recorded times.
  EXPECT_THAT(run.attempts_at, ElementsAreArray({0ns + 0s, 0ns + 1s, 0ns + 3s}));
  EXPECT_THAT(run.told_pauses,
              ElementsAreArray({std::optional(0ns + 1s), std::optional(0ns + 2s)}));
}

TEST_F(RetryTest, AClosedSignalEndsThePauseAndTriesNothingMore) {
  Signal end;
  std::expected<void, RetryFailure> outcome;
  int attempts = 0;
  std::thread retrying([&] {
    // The clock is not advanced in this test, so the hour's pause can end only through the signal.
    outcome = Retry({5, 1h}, {&end}, [&](int attempt) -> Result<> {
      ++attempts;
      return Fail(Errorf("attempt {} failed", attempt));
    });
  });
  ASSERT_TRUE(clock().WaitForPending(1));
  end.Close();
  retrying.join();
  EXPECT_EQ(attempts, 1);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().stopped);
  EXPECT_EQ(outcome.error().attempts_made, 1);
}

TEST_F(RetryTest, ASignalClosedBeforehandStillLetsTheFirstAttemptRun) {
  Signal end;
  end.Close();
  int attempts = 0;
  // Runs on the test's own thread: the closed signal is noticed right after the first failure,
  // before any pause could block.
  auto outcome = Retry({5, 1s}, {&end}, [&](int) -> Result<> {
    ++attempts;
    return Fail(Error("refused"));
  });
  EXPECT_EQ(attempts, 1);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().stopped);
}

}  // namespace
}  // namespace belmoric::base
