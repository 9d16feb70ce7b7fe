/*
 * Works out the wall time at each reading from the monotonic clock's progress since construction
 * plus the sum of all steps, so advancing that clock needs no update here.
 */
#include "internal/base/testing/simulated_wall_clock.h"

namespace belmoric::base::testing {

SimulatedWallClock::SimulatedWallClock(const SimulatedClock& mono, time_point start)
    : mono_(mono), mono_start_(mono.Now()), start_(start) {}

Clock::time_point SimulatedWallClock::Now() const {
  const auto elapsed = std::chrono::duration_cast<time_point::duration>(mono_.Now() - mono_start_);
  return start_ + elapsed + std::chrono::nanoseconds(stepped_.load());
}

void SimulatedWallClock::Step(std::chrono::nanoseconds step) {
  stepped_ += step.count();
}

}  // namespace belmoric::base::testing
