/*
 * Both conversions compare the value with the range before converting it, because signed overflow
 * and an out-of-range cast from double are undefined behaviour.
 */
#include "internal/base/saturating_duration.h"

#include <cmath>
#include <limits>

namespace belmoric::base {

namespace {
using Limits = std::numeric_limits<int64_t>;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

std::chrono::nanoseconds SaturatingSeconds(int64_t seconds) {
  // The division truncates to 9'223'372'036, which still multiplies to 9'223'372'036'000'000'000;
  // one second more clamps.
  if (seconds > Limits::max() / kNanosPerSecond) return std::chrono::nanoseconds(Limits::max());
  if (seconds < Limits::min() / kNanosPerSecond) return std::chrono::nanoseconds(Limits::min());
  return std::chrono::nanoseconds(seconds * kNanosPerSecond);
}

std::chrono::nanoseconds SaturatingNanoseconds(double nanoseconds) {
  // Must come first: NaN compares false with both bounds and would reach the cast.
  if (std::isnan(nanoseconds)) return std::chrono::nanoseconds(0);
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kUpper = 9223372036854775808.0;
  if (nanoseconds >= kUpper) return std::chrono::nanoseconds(Limits::max());
  if (nanoseconds < -kUpper) return std::chrono::nanoseconds(Limits::min());
  return std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds));
}

}  // namespace belmoric::base
