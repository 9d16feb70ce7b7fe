#pragma once

#include <atomic>
#include <chrono>

#include "internal/base/clock.h"
#include "internal/base/testing/simulated_clock.h"

namespace belmoric::base::testing {

// A wall clock that runs with a simulated monotonic clock and can be stepped on its own.
//
// Advancing the monotonic clock moves this one by as much, so that waits of Clock::WaitUntil end
// as the test advances; Step moves the wall time alone, as a suspend, a stalled process or a
// time correction does, and a waiter sees it after its current wait slice.
class SimulatedWallClock final : public Clock {
 public:
  SimulatedWallClock(const SimulatedClock& mono, time_point start);

  time_point Now() const override;

  // Moves the wall time by `step` (forward or backward) without moving the monotonic clock.
  void Step(std::chrono::nanoseconds step);

 private:
  const SimulatedClock& mono_;
  const MonoClock::time_point mono_start_;
  const time_point start_;
  std::atomic<std::chrono::nanoseconds::rep> stepped_{0};
};

}  // namespace belmoric::base::testing
