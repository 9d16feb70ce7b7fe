#include "internal/module/stop_wait.h"

#include <condition_variable>
#include <mutex>

namespace belmoric::module {

StopCause WaitForStop(const base::Signal& stop, const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  base::SignalWaker stop_waker(stop, mu, cv);
  base::SignalWaker ctx_waker(ctx.Done(), mu, cv);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stop.IsClosed() || ctx.IsDone(); });
  return stop.IsClosed() ? StopCause::kStopSignal : StopCause::kContextDone;
}

}  // namespace belmoric::module
