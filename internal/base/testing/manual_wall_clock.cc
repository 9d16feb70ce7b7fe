/*
 * Holds the wall time as one atomic tick count that reading, setting and advancing change without
 * a lock.
 */
#include "internal/base/testing/manual_wall_clock.h"

namespace belmoric::base::testing {

namespace {

Clock::time_point::rep Ticks(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<Clock::time_point::duration>(span).count();
}

}  // namespace

ManualWallClock::ManualWallClock(time_point start, std::chrono::nanoseconds per_read)
    : per_read_(Ticks(per_read)), now_(start.time_since_epoch().count()) {}

Clock::time_point ManualWallClock::Now() const {
  // fetch_add returns the count before the step, so the step is added again: from 100 with a step
  // of 5, both the stored count and the reading are 105.
  return time_point(time_point::duration(now_.fetch_add(per_read_) + per_read_));
}

void ManualWallClock::Set(time_point at) {
  now_.store(at.time_since_epoch().count());
}

void ManualWallClock::Advance(std::chrono::nanoseconds by) {
  now_.fetch_add(Ticks(by));
}

}  // namespace belmoric::base::testing
