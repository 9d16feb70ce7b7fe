#pragma once

#include <atomic>
#include <optional>

#include "internal/base/signal.h"

namespace belmoric::agent {

// The local shutdown queue: room for one request, filled without waiting by the internal
// shutdown listener and taken by the main task.
class ShutdownRequestQueue {
 public:
  // False when a request is already queued; the new one is then dropped.
  bool TryPut() {
    if (full_.exchange(true)) return false;
    ready_.Close();
    return true;
  }
  const base::Signal& Ready() const { return ready_; }

 private:
  std::atomic<bool> full_{false};
  base::Signal ready_;
};

// The stop signal of the service manager: created on first use and kept for the process. The
// service manager's own stop arrives as its SIGTERM (isServiceManagerStop) and is taken from the
// signal pipe; no part of the agent closes this one, which stays a stop cause for a service
// integration that would.
const base::Signal& getServiceShutdownChan();

enum class StopCause {
  kArchiveRequest,
  kDeleteRequest,
  kServiceManager,
  kShutdownRequest,
  kOsSignal,
};

struct StopEvent {
  StopCause cause;
  // The signal taken, for kOsSignal.
  int signal_number = 0;
};

// Everything that can end the agent's wait.
struct StopSources {
  const base::Signal& archive_requested;
  const base::Signal& delete_requested;
  const base::Signal& service_manager;
  const ShutdownRequestQueue& shutdown_requests;
  // Read end of the signal pipe (setupSignalHandling).
  int signal_fd;
};

// Blocks until the first stop cause and returns it; of several that are ready at once, any one.
// A signal is taken from the pipe; the close-once sources stay closed.
StopEvent waitForStopCause(const StopSources& sources);

// Blocks until a signal can be taken from the signal pipe (returned) or `until` closes (nothing).
std::optional<StopEvent> waitForSignal(int signal_fd, const base::Signal& until);

}  // namespace belmoric::agent
