/*
 * Schedules callbacks on the monotonic clock and cancels them by the id it returned.
 */
#include "internal/base/timer.h"

namespace belmoric::base {

bool Timer::Stop() {
  if (id_ == 0) return false;
  // Both fields are emptied before Cancel, so a later Stop returns false at once.
  std::uint64_t id = std::exchange(id_, 0);
  return std::exchange(clock_, nullptr)->Cancel(id);
}

Timer AfterFunc(std::chrono::nanoseconds delay, std::function<void()> callback) {
  return AfterFuncAt(Monotonic().After(delay), std::move(callback));
}

Timer AfterFuncAt(MonoClock::time_point when, std::function<void()> callback) {
  MonoClock& clock = Monotonic();
  return Timer(&clock, clock.ScheduleAt(when, std::move(callback)));
}

}  // namespace belmoric::base
