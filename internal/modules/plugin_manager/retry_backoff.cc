#include "internal/modules/plugin_manager/retry_backoff.h"

#include <fmt/format.h>

#include "internal/base/mono_clock.h"

namespace belmoric::plugin_manager {
namespace {

base::Error Stopped(const base::Error& last, const base::Error& why, std::string_view name,
                    int attempt, int attempts) {
  return base::WrapBoth(last, why,
                        fmt::format("{} stopped after {} of {} attempts: {}", name, attempt,
                                    attempts, last.Message()));
}

}  // namespace

base::Result<> retryWithBackoff(int attempts, std::chrono::nanoseconds base_delay,
                                const std::function<base::Result<>()>& operation,
                                const logging::Logger& logger, std::string_view name,
                                const base::Context& ctx) {
  std::chrono::nanoseconds pause = base_delay;
  for (int attempt = 1;; ++attempt) {
    auto done = operation();
    if (done) return {};
    if (auto why = ctx.Err()) {
      return base::Fail(Stopped(done.error(), *why, name, attempt, attempts));
    }
    if (attempt >= attempts) {
      return base::Fail(base::Wrapf(done.error(), "{} failed after {} attempts", name, attempts));
    }
    logger.Debug("plugin manager operation retry scheduled", "operation", name, "attempt", attempt,
                 "max_attempts", attempts, "retry_in", pause, "error", done.error());
    if (ctx.Done().WaitUntil(base::Monotonic().After(pause))) {
      return base::Fail(Stopped(done.error(), *ctx.Err(), name, attempt, attempts));
    }
    pause *= 2;
  }
}

}  // namespace belmoric::plugin_manager
