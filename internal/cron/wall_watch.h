#pragma once

#include <chrono>

#include "internal/base/clock.h"
#include "internal/base/mono_clock.h"

namespace belmoric::cron {

// Tells a step of the wall clock from the passing of time: between two looks the wall clock
// moves as far as the monotonic clock does, unless someone sets it.
class WallWatch {
 public:
  struct Look {
    std::chrono::system_clock::time_point now;
    // How far the wall clock was set back since the previous look; zero when it reads no
    // earlier than then.
    std::chrono::nanoseconds stepped_back{0};
  };

  explicit WallWatch(const base::Clock& wall);

  Look Read();

 private:
  const base::Clock& wall_;
  std::chrono::system_clock::time_point last_wall_;
  base::MonoClock::time_point last_mono_;
};

}  // namespace belmoric::cron
