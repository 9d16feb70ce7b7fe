#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::base {

// The duration text of the Go time rules: "0s", "1ns", "1.5µs" (U+00B5), "250ms", "1.5s",
// "1m30s", "1h0m0s", "-1m30s". Below one second the largest unit that keeps the integer part
// non-zero is used; from one second on it is hours, minutes and seconds with the fraction of the
// seconds, trailing zeros dropped.
std::string DurationString(std::chrono::nanoseconds duration);
void AppendDurationString(std::string& out, std::chrono::nanoseconds duration);

// The inverse: an optional sign, then one or more decimal numbers each followed by a unit ("ns",
// "us", "µs" or "μs", "ms", "s", "m", "h"): "1h30m", ".5s", "-1.5h". "0" is the only text
// accepted without a unit. Errors: `time: invalid duration "abc"`, `time: missing unit in
// duration "1"`, `time: unknown unit "x" in duration "1x"`, and the first form on overflow.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

}  // namespace belmoric::base
