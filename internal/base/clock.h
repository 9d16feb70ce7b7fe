#pragma once

#include <chrono>

namespace belmoric::base {

// The wall clock, behind an interface so that code deciding things from wall time (schedules,
// resume detection, timestamps in records) can be tested with a clock of the test's own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The real wall clock.
const Clock& SystemClock();

}  // namespace belmoric::base
