/*
 * Wakes on either signal, then tests the stop signal first.
 */
#include "internal/module/stop_wait.h"

namespace belmoric::module {

StopCause WaitForStop(const base::Signal& stop, const base::Context& ctx) {
  base::WaitAny({&stop, &ctx.Done()});
  return stop.IsClosed() ? StopCause::kStopSignal : StopCause::kContextDone;
}

}  // namespace belmoric::module
