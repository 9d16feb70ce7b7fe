#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"

namespace belmoric::base {

// How an operation that may fail for a while is tried again.
struct RetryPolicy {
  enum class Growth {
    kDoubling,  // each pause twice the one before
    kLinear,    // each pause `first_pause` longer than the one before
  };

  // Tries in all, the first included; one is always made.
  int attempts = 1;
  // The pause after the first failure.
  std::chrono::nanoseconds first_pause{};
  Growth growth = Growth::kDoubling;
  // No pause is longer than this.
  std::chrono::nanoseconds max_pause = std::chrono::nanoseconds::max();
};

// Why Retry gave up: the operation's last error, how many attempts were made, and whether a
// signal ended the retries before all of them were made.
struct RetryFailure {
  Error last;
  int attempts_made = 0;
  bool stopped = false;
};

// Told of each failure: the attempt that failed (counted from 1), its error, and the pause before
// the next attempt, or nothing when none follows.
using RetryObserver = std::function<void(int attempt, const Error& error,
                                         std::optional<std::chrono::nanoseconds> next_pause)>;

// Runs `operation` until it succeeds or `policy.attempts` have failed, pausing on the monotonic
// clock between failures. Once one of `ends` is closed, nothing more is tried and no pause is
// waited out; a signal closed before the first attempt still lets that attempt run.
std::expected<void, RetryFailure> Retry(const RetryPolicy& policy,
                                        std::initializer_list<const Signal*> ends,
                                        const std::function<Result<>(int attempt)>& operation,
                                        const RetryObserver& on_failure = {});

}  // namespace belmoric::base
