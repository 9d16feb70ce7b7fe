/*
 * Times upgrade passes: one checker repeats them after each wait, the other runs a single one.
 * Both block the calling thread and call the pass runner on it, so a stop that comes during that
 * call is noticed here only at the next wait, and the call's duration adds to the gap between
 * passes.
 */
#include "internal/modules/plugin_manager/upgrade_checkers.h"

#include <algorithm>

#include "internal/base/mono_clock.h"
#include "internal/modules/plugin_manager/reconcile_pass.h"

namespace belmoric::plugin_manager {

namespace {

// True when a stop came before the wait was over.
bool StoppedDuring(std::chrono::nanoseconds wait, CheckerStops stops) {
  return base::WaitAny({&stops.stop, &stops.ctx.Done()}, base::Monotonic().After(wait)).has_value();
}

}  // namespace

std::chrono::nanoseconds checkerWait(std::chrono::nanoseconds interval,
                                     const shared::UniformDraw& draw) {
  // Calling an empty function would throw, so an empty draw selects the overload without one.
  const std::chrono::nanoseconds jittered =
      draw ? shared::AddJitter(interval, kCheckJitterFraction, draw)
           : shared::AddJitter(interval, kCheckJitterFraction);
  // Applied after the cut to whole seconds: 100 ms becomes 0 s and is then raised to 1 s.
  return std::max<std::chrono::nanoseconds>(jittered, kMinCheckWait);
}

void periodicUpgradeChecker(std::chrono::nanoseconds interval, CheckerStops stops,
                            const PassRunner& run_pass, const shared::UniformDraw& draw,
                            const logging::Logger& logger) {
  logger.Debug("starting periodic upgrade checker", "interval", interval);
  while (!StoppedDuring(checkerWait(interval, draw), stops)) {
    run_pass(kTriggerPeriodic);
  }
  logger.Debug("stopping periodic upgrade checker");
}

void delayedUpgradeChecker(std::chrono::nanoseconds delay, CheckerStops stops,
                           const PassRunner& run_pass, const shared::UniformDraw& draw,
                           const logging::Logger& logger) {
  const std::chrono::nanoseconds wait = checkerWait(delay, draw);
  logger.Debug("delayed upgrade check scheduled", "delay", wait);
  if (StoppedDuring(wait, stops)) {
    logger.Debug("delayed upgrade check cancelled");
    return;
  }
  run_pass(kTriggerDelayed);
}

}  // namespace belmoric::plugin_manager
