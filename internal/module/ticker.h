#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>

#include "internal/base/signal.h"

namespace belmoric::module {

// Calls `tick` every `period` on the monotonic clock until one of `stops` closes, sleeping in
// between. A tick that overruns its period drops the ticks it missed, as a Go ticker does.
void TickUntilStopped(std::chrono::nanoseconds period,
                      std::initializer_list<const base::Signal*> stops,
                      const std::function<void()>& tick);

}  // namespace belmoric::module
