/*
 * Counts refused calls per limit under the lock and logs outside it, so that a slow log does not
 * hold up other refusals.
 */
#include "internal/grpc/limit_refusals.h"

namespace belmoric::grpc_server {

void LimitRefusals::Refused(std::string_view plugin_name, std::string_view limit,
                            std::uint64_t value) {
  const auto now = base::Monotonic().Now();
  std::uint64_t refused = 0;
  {
    base::MutexLock lock(mu_);
    auto [found, first] = by_limit_.try_emplace(std::string(limit));
    Refusals& refusals = found->second;
    ++refusals.unwritten;
    // With a one-minute interval, refusals at 0 s, 10 s and 70 s write a count of 1, nothing, then
    // a count of 2.
    if (!first && now - refusals.written < interval_) return;
    refused = std::exchange(refusals.unwritten, 0);
    refusals.written = now;
  }
  logger_.Warn("plugin call refused: limit reached", "reason",
               "the plugin holds as much of this resource as one plugin may", "action",
               "the call failed with RESOURCE_EXHAUSTED; fix the plugin or raise the setting",
               "plugin_name", plugin_name, "limit", limit, "limit_value", value, "refused_count",
               refused);
}

}  // namespace belmoric::grpc_server
