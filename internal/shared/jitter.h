#pragma once

#include <chrono>
#include <functional>

namespace belmoric::shared {

// A uniform draw from [0, 1).
using UniformDraw = std::function<double()>;

// `delay` moved by a random amount within ± `fraction` of itself and cut to whole seconds, never
// below zero. A delay that is not positive, or a fraction that is not greater than zero (NaN
// included), comes back unchanged. Results beyond the nanosecond range saturate.
std::chrono::nanoseconds AddJitter(std::chrono::nanoseconds delay, double fraction);

// AddJitter with the draw supplied by the caller, for tests.
std::chrono::nanoseconds AddJitter(std::chrono::nanoseconds delay, double fraction,
                                   const UniformDraw& draw);

}  // namespace belmoric::shared
