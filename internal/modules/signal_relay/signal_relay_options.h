#pragma once

#include <chrono>
#include <cstddef>

namespace belmoric::signal_relay {

// The relay's limits. Production keeps the defaults; tests may shorten the intervals.
struct SignalRelayOptions {
  // Tokens a source starts with and can save up; one signal costs one whole token.
  double bucket_size = 10;
  // Refilled continuously, fractions of a second included.
  double refill_per_second = 10;
  // Distinct sources with a bucket; a signal from one more source is dropped.
  std::size_t max_sources = 256;
  // A bucket silent for longer than this is dropped at the next cleanup pass.
  std::chrono::nanoseconds idle_bucket_ttl = std::chrono::seconds(300);
  std::chrono::nanoseconds cleanup_interval = std::chrono::seconds(60);
  std::size_t max_payload_bytes = 65536;
  std::size_t max_metadata_keys = 32;
  // Forwards in flight; a signal arriving while all are taken is dropped.
  std::size_t max_in_flight = 32;
  std::chrono::nanoseconds forward_timeout = std::chrono::seconds(2);
  // At most one "signal rate-limited" record per source within this.
  std::chrono::nanoseconds rate_limit_log_interval = std::chrono::seconds(30);
  // At most one forward-failure warning for the whole relay within this.
  std::chrono::nanoseconds forward_failure_warn_interval = std::chrono::seconds(30);
};

}  // namespace belmoric::signal_relay
