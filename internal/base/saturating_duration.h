#pragma once

#include <chrono>
#include <cstdint>

namespace belmoric::base {

// Conversions into nanosecond durations that clamp at the ends of the signed 64-bit range instead
// of overflowing: configuration values and computed delays come from outside and may be huge or
// infinite, and a wrapped duration would turn a long wait into a negative one.

// `seconds` whole seconds.
std::chrono::nanoseconds SaturatingSeconds(int64_t seconds);

// A count of nanoseconds held in a double, truncated toward zero. NaN has no sensible value and
// gives 0; the infinities give the ends of the range.
std::chrono::nanoseconds SaturatingNanoseconds(double nanoseconds);

}  // namespace belmoric::base
