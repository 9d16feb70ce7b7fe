#include "internal/base/backoff.h"

#include <algorithm>

namespace belmoric::base {

std::chrono::nanoseconds DoublingBackoff(std::chrono::nanoseconds first, int doublings,
                                         std::chrono::nanoseconds cap) {
  cap = std::max(cap, std::chrono::nanoseconds::zero());
  std::chrono::nanoseconds delay = std::clamp(first, std::chrono::nanoseconds::zero(), cap);
  // Each step at least doubles a positive delay, so the cap is reached within 63 of them.
  for (int i = 0; i < doublings && delay > std::chrono::nanoseconds::zero() && delay < cap; ++i) {
    delay = delay > cap / 2 ? cap : delay * 2;
  }
  return delay;
}

}  // namespace belmoric::base
