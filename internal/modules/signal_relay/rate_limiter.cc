/*
 * Decides for each source whether a signal may pass. Buckets have no timer: allowSignal credits
 * the time elapsed since the last call, then charges one token. logRateLimitDrop keeps its last
 * record's time in the same bucket, and cleanup erases idle buckets, which makes room again under
 * max_sources. Records are written after the lock is released.
 */
#include "internal/modules/signal_relay/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace belmoric::signal_relay {

// Keeps a reference to `options`, which must outlive the limiter.
RateLimiter::RateLimiter(const SignalRelayOptions& options, logging::Logger logger)
    : options_(options), logger_(std::move(logger)) {}

bool RateLimiter::allowSignal(const std::string& source) {
  std::size_t count = 0;
  {
    base::MutexLock lock(mu_);
    const auto now = base::Monotonic().Now();
    auto it = tokens_.find(source);
    if (it == tokens_.end()) {
      // A full map refuses new sources only; those with a bucket go on as before.
      if (tokens_.size() >= options_.max_sources) {
        count = tokens_.size();
      } else {
        it = tokens_.emplace(source, tokenBucket{options_.bucket_size, now, now, std::nullopt})
                 .first;
      }
    }
    if (it != tokens_.end()) {
      tokenBucket& bucket = it->second;
      const std::chrono::duration<double> elapsed = now - bucket.lastFill;
      // At 10 tokens a second, 0.1 s adds one token; 30 s would add 300, cut to a bucket size of
      // 10.
      bucket.tokens = std::min(options_.bucket_size,
                               bucket.tokens + elapsed.count() * options_.refill_per_second);
      bucket.lastFill = now;
      // Refused signals count as seen too, so a source that keeps sending keeps its bucket.
      bucket.lastSeen = now;
      if (bucket.tokens < 1) return false;
      bucket.tokens -= 1;
      return true;
    }
  }
  logger_.Debug("signal dropped: too many distinct sources", "source", source, "count", count,
                "max", options_.max_sources);
  return false;
}

void RateLimiter::logRateLimitDrop(const std::string& source, const std::string& topic) {
  {
    base::MutexLock lock(mu_);
    auto it = tokens_.find(source);
    if (it == tokens_.end()) return;
    const auto now = base::Monotonic().Now();
    auto& last = it->second.lastDropLog;
    if (last && now - *last < options_.rate_limit_log_interval) return;
    last = now;
  }
  logger_.Trace("signal rate-limited", "source", source, "topic", topic);
}

void RateLimiter::cleanup() {
  base::MutexLock lock(mu_);
  const auto now = base::Monotonic().Now();
  std::erase_if(tokens_, [&](const auto& entry) {
    return now - entry.second.lastSeen > options_.idle_bucket_ttl;
  });
}

bool RateLimiter::shouldWarnForwardFailure() {
  base::MutexLock lock(mu_);
  const auto now = base::Monotonic().Now();
  if (lastForwardFailLog_ && now - *lastForwardFailLog_ < options_.forward_failure_warn_interval) {
    return false;
  }
  // Suppressed failures leave the time alone: after a warning at 0 s, one at 29 s is silent and
  // one at 30 s warns.
  lastForwardFailLog_ = now;
  return true;
}

}  // namespace belmoric::signal_relay
