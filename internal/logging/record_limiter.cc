#include "internal/logging/record_limiter.h"

#include <algorithm>

namespace belmoric::logging {

RecordLimiter::RecordLimiter(RecordLimit limit, const base::MonoClock& clock)
    : limit_{std::max<std::int64_t>(limit.burst, 1), limit.interval}, clock_(clock) {}

std::optional<std::uint64_t> RecordLimiter::Admit(std::string_view kind, std::int64_t burst) {
  burst = std::max<std::int64_t>(burst, 1);
  const base::MonoClock::time_point now = clock_.Now();
  base::MutexLock lock(mu_);
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) {
    kinds_.emplace(std::string(kind), KindState{now, 1, 0});
    return 0;
  }
  KindState& state = found->second;
  if (now - state.window_start >= limit_.interval) {
    const std::uint64_t held_back = state.held_back;
    // After an interval that held records back, the kind is still flooding: this record reports
    // the count and uses up the new interval.
    state = KindState{now, held_back == 0 ? 1 : burst, 0};
    return held_back;
  }
  if (state.written < burst) {
    ++state.written;
    return 0;
  }
  ++state.held_back;
  return std::nullopt;
}

Attr SuppressedRecords(std::uint64_t held_back) {
  // A group without a key writes its members in its place: none for 0.
  Value::Group members;
  if (held_back != 0) members.push_back(Attr{"suppressed", Value(held_back)});
  return GroupAttr("", std::move(members));
}

}  // namespace belmoric::logging
