#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"
#include "internal/modules/signal_relay/signal_relay_options.h"

namespace belmoric::signal_relay {

// The rate-limit state of one source. Times are monotonic readings, so that a step of the wall
// clock neither starves a source nor refills it.
struct tokenBucket {
  double tokens = 0;
  base::MonoClock::time_point lastFill;
  base::MonoClock::time_point lastSeen;
  std::optional<base::MonoClock::time_point> lastDropLog;
};

// Per-source token buckets and the relay's throttled records, under one lock that is held only
// for these short updates.
class RateLimiter {
 public:
  RateLimiter(const SignalRelayOptions& options, logging::Logger logger);

  // Takes one token of `source`, creating its bucket on the first signal; false when the signal
  // must be dropped (no whole token left, or no room for another source's bucket).
  bool allowSignal(const std::string& source);
  // The record of a rate-limited signal, at most one per source per interval.
  void logRateLimitDrop(const std::string& source, const std::string& topic);
  // Drops the buckets idle for longer than the bucket lifetime.
  void cleanup();
  // True, noting the time, when no forward-failure warning was written within the interval.
  bool shouldWarnForwardFailure();

 private:
  const SignalRelayOptions& options_;
  const logging::Logger logger_;
  base::Mutex mu_;
  std::map<std::string, tokenBucket> tokens_ BELMORIC_GUARDED_BY(mu_);
  std::optional<base::MonoClock::time_point> lastForwardFailLog_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::signal_relay
