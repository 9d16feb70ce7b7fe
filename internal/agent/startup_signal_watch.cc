/*
 * Runs a background task that waits for either a stop signal or the end of start-up, and cancels
 * start-up in the first case.
 */
#include "internal/agent/startup_signal_watch.h"

#include <utility>

#include "internal/agent/agent_logger.h"
#include "internal/agent/signal_text.h"

namespace belmoric::agent {

// task_ is the last member declared, so over_ and taken_ are already constructed when the task
// starts using them.
StartupSignalWatch::StartupSignalWatch(int signal_fd, base::CancelFunc cancel_startup) {
  task_.Go("startup-signal-watch", [this, signal_fd, cancel = std::move(cancel_startup)] {
    taken_ = waitForSignal(signal_fd, over_);
    if (!taken_) return;
    agentLogger().Info("stop signal received during start-up, cancelling start-up", "signal",
                       signalText(taken_->signal_number));
    cancel();
  });
}

std::optional<StopEvent> StartupSignalWatch::Finish() {
  // Closing comes before waiting, or a task that got no signal would never end. Once the wait
  // returns, nothing writes taken_ any more and it can be read without a lock.
  over_.Close();
  task_.Wait();
  return taken_;
}

}  // namespace belmoric::agent
