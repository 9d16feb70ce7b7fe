#include "internal/cron/wall_watch.h"

namespace belmoric::cron {

WallWatch::WallWatch(const base::Clock& wall)
    : wall_(wall), last_wall_(wall.Now()), last_mono_(base::Monotonic().Now()) {}

WallWatch::Look WallWatch::Read() {
  const auto now = wall_.Now();
  const auto mono = base::Monotonic().Now();
  Look look{.now = now};
  // A wall clock that reads earlier than before was set back; how far is what it lags behind
  // where the time that passed would have taken it.
  if (now < last_wall_) {
    look.stepped_back = std::chrono::duration_cast<std::chrono::nanoseconds>(
        last_wall_ + (mono - last_mono_) - now);
  }
  last_wall_ = now;
  last_mono_ = mono;
  return look;
}

}  // namespace belmoric::cron
