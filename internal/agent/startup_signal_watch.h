#pragma once

#include <optional>

#include "internal/agent/stop_sources.h"
#include "internal/base/context.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"

namespace belmoric::agent {

// Takes SIGINT, SIGTERM and SIGHUP while the agent starts. The first one cancels the start-up
// through `cancel_startup` (the context the modules start with), so that a package download or
// anything else a module's Start waits for ends, no further module starts, and the agent goes on to
// its shutdown sequence instead of being ended by the signal's default action.
class StartupSignalWatch {
 public:
  // `signal_fd` is the read end of the signal pipe (setupSignalHandling).
  StartupSignalWatch(int signal_fd, base::CancelFunc cancel_startup);
  ~StartupSignalWatch() { (void)Finish(); }
  StartupSignalWatch(const StartupSignalWatch&) = delete;
  StartupSignalWatch& operator=(const StartupSignalWatch&) = delete;

  // Ends the watch, once start-up is over: the signal it took, if one came. Later signals stay
  // in the pipe for the wait on the stop causes.
  std::optional<StopEvent> Finish();

 private:
  base::Signal over_;
  std::optional<StopEvent> taken_;  // written by the task, read once it has ended
  base::TaskGroup task_;
};

}  // namespace belmoric::agent
