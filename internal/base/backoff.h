#pragma once

#include <chrono>

namespace belmoric::base {

// The delay of a back-off that doubles: `first` doubled `doublings` times (none when not
// positive), never above `cap`. Computed without overflow for any count, so that a long crash
// loop or a delay configured in centuries ends at the cap instead of wrapping into a negative
// wait. A `first` or `cap` below zero counts as zero.
std::chrono::nanoseconds DoublingBackoff(std::chrono::nanoseconds first, int doublings,
                                         std::chrono::nanoseconds cap);

}  // namespace belmoric::base
