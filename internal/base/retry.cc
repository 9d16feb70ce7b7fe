/*
 * Calls an operation until it succeeds, its attempts run out or a signal closes, with a growing
 * pause after each failure. The observer hears of a failure before the pause begins. Signals are
 * checked after each failure and again throughout the pause.
 */
#include "internal/base/retry.h"

#include <algorithm>

#include "internal/base/backoff.h"
#include "internal/base/mono_clock.h"

namespace belmoric::base {
namespace {

bool anyClosed(std::initializer_list<const Signal*> ends) {
  return std::any_of(ends.begin(), ends.end(), [](const Signal* s) { return s->IsClosed(); });
}

// Pauses never go below zero, so only the top of the range can be overrun.
std::chrono::nanoseconds saturatingSum(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  // Compares with max - b because a + b itself could overflow, which is undefined for signed
  // counts.
  return a > std::chrono::nanoseconds::max() - b ? std::chrono::nanoseconds::max() : a + b;
}

std::chrono::nanoseconds nextPause(const RetryPolicy& policy, std::chrono::nanoseconds pause) {
  if (policy.growth == RetryPolicy::Growth::kDoubling) {
    return DoublingBackoff(pause, 1, policy.max_pause);
  }
  // With a first_pause of 2s the pauses run 2s, 4s, 6s, up to max_pause.
  return std::min(saturatingSum(pause, policy.first_pause), policy.max_pause);
}

}  // namespace

std::expected<void, RetryFailure> Retry(const RetryPolicy& policy,
                                        std::initializer_list<const Signal*> ends,
                                        const std::function<Result<>(int attempt)>& operation,
                                        const RetryObserver& on_failure) {
  std::chrono::nanoseconds pause = std::min(policy.first_pause, policy.max_pause);
  for (int attempt = 1;; ++attempt) {
    auto done = operation(attempt);
    if (done) return {};
    const bool stopped = anyClosed(ends);
    // Tested only after the operation has run, so a policy of 0 attempts still makes one.
    const bool last = stopped || attempt >= policy.attempts;
    if (on_failure) {
      on_failure(attempt, done.error(),
                 last ? std::nullopt : std::optional<std::chrono::nanoseconds>(pause));
    }
    if (last) return std::unexpected(RetryFailure{done.error(), attempt, stopped});
    // True when a signal closed during the pause; attempt has not moved on, so it still counts the
    // calls made.
    if (WaitAny(ends, Monotonic().After(pause))) {
      return std::unexpected(RetryFailure{done.error(), attempt, true});
    }
    pause = nextPause(policy, pause);
  }
}

}  // namespace belmoric::base
