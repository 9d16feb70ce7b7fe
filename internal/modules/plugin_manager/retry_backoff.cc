/*
 * Hands the operation to base::Retry and turns the outcome into a single error that names the
 * operation, worded differently for a run the context cut short and for one that used up its
 * attempts.
 */
#include "internal/modules/plugin_manager/retry_backoff.h"

#include <fmt/format.h>

#include "internal/base/retry.h"

namespace belmoric::plugin_manager {

base::Result<> retryWithBackoff(int attempts, std::chrono::nanoseconds base_delay,
                                const std::function<base::Result<>()>& operation,
                                const logging::Logger& logger, std::string_view name,
                                const base::Context& ctx) {
  auto done = base::Retry(
      {.attempts = attempts, .first_pause = base_delay}, {&ctx.Done()},
      [&](int) { return operation(); },
      [&](int attempt, const base::Error& error, std::optional<std::chrono::nanoseconds> pause) {
        // Without a pause no further attempt follows, so this failure is only returned and not
        // logged as a scheduled retry: 3 failed attempts give 2 records.
        if (!pause) return;
        logger.Debug("plugin manager operation retry scheduled", "operation", name, "attempt",
                     attempt, "max_attempts", attempts, "retry_in", *pause, "error", error);
      });
  if (done) return {};
  const base::RetryFailure& failure = done.error();
  // The context's error is wrapped beside the last failure, so a caller can match
  // base::ErrCanceled and still read why the attempt failed.
  if (failure.stopped) {
    return base::Fail(
        base::WrapBoth(failure.last, *ctx.Err(),
                       fmt::format("{} stopped after {} of {} attempts: {}", name,
                                   failure.attempts_made, attempts, failure.last.Message())));
  }
  return base::Fail(base::Wrapf(failure.last, "{} failed after {} attempts", name, attempts));
}

}  // namespace belmoric::plugin_manager
