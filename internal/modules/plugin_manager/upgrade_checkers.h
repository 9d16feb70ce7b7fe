#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/signal.h"
#include "internal/logging/logger.h"
#include "internal/shared/jitter.h"

namespace belmoric::plugin_manager {

inline constexpr double kCheckJitterFraction = 0.25;
// Jitter cuts to whole seconds, so a short interval would give waits of 0 s and passes back to
// back against the repository.
inline constexpr std::chrono::seconds kMinCheckWait{1};

// One checker wait: `interval` moved within ± 25 % and cut to whole seconds, never below 1 s.
// An empty `draw` takes the process-wide random source.
std::chrono::nanoseconds checkerWait(std::chrono::nanoseconds interval,
                                     const shared::UniformDraw& draw);

// Runs one reconcile pass with the given trigger.
using PassRunner = std::function<void(std::string_view trigger)>;

struct CheckerStops {
  const base::Signal& stop;
  const base::Context& ctx;
};

// A pass after every jittered wait (a fresh draw each time) until the stop signal or the
// context's end.
void periodicUpgradeChecker(std::chrono::nanoseconds interval, CheckerStops stops,
                            const PassRunner& run_pass, const shared::UniformDraw& draw,
                            const logging::Logger& logger);

// One pass after a delay drawn once, unless stopped first.
void delayedUpgradeChecker(std::chrono::nanoseconds delay, CheckerStops stops,
                           const PassRunner& run_pass, const shared::UniformDraw& draw,
                           const logging::Logger& logger);

}  // namespace belmoric::plugin_manager
