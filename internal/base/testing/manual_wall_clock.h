#pragma once

#include <atomic>
#include <chrono>

#include "internal/base/clock.h"

namespace belmoric::base::testing {

// A wall clock that stands where the test puts it and moves only when the test moves it, for code
// that stamps or decides by the date without waiting on it. With a `per_read` step every reading
// first moves the clock by that step, so that each stamp is later than the one before.
//
// Safe to read and move from any thread.
class ManualWallClock final : public Clock {
 public:
  explicit ManualWallClock(time_point start, std::chrono::nanoseconds per_read = {});

  time_point Now() const override;

  void Set(time_point at);
  void Advance(std::chrono::nanoseconds by);

 private:
  const time_point::rep per_read_;
  mutable std::atomic<time_point::rep> now_;
};

}  // namespace belmoric::base::testing
