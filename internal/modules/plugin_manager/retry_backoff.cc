#include "internal/modules/plugin_manager/retry_backoff.h"

#include <condition_variable>
#include <mutex>

#include "internal/base/mono_clock.h"

namespace belmoric::plugin_manager {
namespace {

void Pause(std::chrono::nanoseconds delay) {
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  base::MonoClock& clock = base::Monotonic();
  clock.WaitUntil(lock, never, clock.After(delay), [] { return false; });
}

}  // namespace

base::Result<> retryWithBackoff(int attempts, std::chrono::nanoseconds base_delay,
                                const std::function<base::Result<>()>& operation,
                                const logging::Logger& logger, std::string_view name) {
  std::chrono::nanoseconds pause = base_delay;
  for (int attempt = 1;; ++attempt) {
    auto done = operation();
    if (done) return {};
    if (attempt >= attempts) {
      return base::Fail(base::Wrapf(done.error(), "{} failed after {} attempts", name, attempts));
    }
    logger.Debug("plugin manager operation retry scheduled", "operation", name, "attempt", attempt,
                 "max_attempts", attempts, "retry_in", pause, "error", done.error());
    Pause(pause);
    pause *= 2;
  }
}

}  // namespace belmoric::plugin_manager
