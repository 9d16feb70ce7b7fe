#include "internal/shared/jitter.h"

#include <mutex>
#include <random>

#include "internal/base/saturating_duration.h"

namespace belmoric::shared {

namespace {

double ProcessWideDraw() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  // 53 random bits scaled into [0, 1): never 1, which a generic distribution may round up to.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

}  // namespace

std::chrono::nanoseconds AddJitter(std::chrono::nanoseconds delay, double fraction) {
  return AddJitter(delay, fraction, ProcessWideDraw);
}

std::chrono::nanoseconds AddJitter(std::chrono::nanoseconds delay, double fraction,
                                   const UniformDraw& draw) {
  if (delay.count() <= 0 || !(fraction > 0)) return delay;
  const double base = static_cast<double>(delay.count());
  const double moved = base + (2 * draw() - 1) * (fraction * base);
  // An infinite fraction can give NaN (infinity times zero): no usable delay, so none at all.
  auto jittered = base::SaturatingNanoseconds(moved);
  jittered = std::chrono::duration_cast<std::chrono::seconds>(jittered);
  return jittered.count() < 0 ? std::chrono::nanoseconds(0) : jittered;
}

}  // namespace belmoric::shared
