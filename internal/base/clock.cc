/*
 * Supplies the real wall clock as one stateless object, built on first use and shared by all
 * callers.
 */
#include "internal/base/clock.h"

namespace belmoric::base {
namespace {

class SystemWallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  static const SystemWallClock clock;
  return clock;
}

}  // namespace belmoric::base
