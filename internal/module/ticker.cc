/*
 * Paces a callback on the calling thread by absolute deadlines, so a tick shorter than its period
 * does not delay the next.
 */
#include "internal/module/ticker.h"

#include <algorithm>

#include "internal/base/mono_clock.h"

namespace belmoric::module {

void TickUntilStopped(std::chrono::nanoseconds period,
                      std::initializer_list<const base::Signal*> stops,
                      const std::function<void()>& tick) {
  base::MonoClock& clock = base::Monotonic();
  auto next = clock.Now() + period;
  while (!base::WaitAny(stops, next)) {
    tick();
    // Period 10, due at 10, tick ends at 35: max(20, 35) makes the next due at once.
    next = std::max(next + period, clock.Now());
  }
}

}  // namespace belmoric::module
