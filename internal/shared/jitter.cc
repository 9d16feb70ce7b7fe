#include "internal/shared/jitter.h"

#include <random>

#include "internal/base/mutex.h"
#include "internal/base/saturating_duration.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::shared {

namespace {

struct ProcessWideGenerator {
  base::Mutex mu;
  std::mt19937_64 generator BELMORIC_GUARDED_BY(mu){std::random_device{}()};
};

double ProcessWideDraw() {
  static ProcessWideGenerator random;
  base::MutexLock lock(random.mu);
  // 53 random bits scaled into [0, 1): never 1, which a generic distribution may round up to.
  return static_cast<double>(random.generator() >> 11) * 0x1.0p-53;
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
