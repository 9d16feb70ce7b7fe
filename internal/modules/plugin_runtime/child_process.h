#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/unique_fd.h"
#include "internal/process/process_group.h"

namespace belmoric::plugin_runtime {

// How a reaped child ended.
struct ChildExit {
  enum class Kind { kExited, kSignaled, kWaitFailed };
  Kind kind = Kind::kWaitFailed;
  // The exit status (kExited) or the signal number (kSignaled).
  int value = 0;
  std::optional<base::Error> wait_error;
};

// One plugin process, from its start until it is reaped.
//
// A pid names this child only until it is reaped; after that the number may belong to anyone.
// So every signal is sent under the same lock as the reap and only while the child is unreaped,
// and the exit is seen through a pidfd, which can never refer to another process.
class ChildProcess {
 public:
  // Starts `path` without arguments in a process group of its own, in the agent's working
  // directory, with an empty signal mask, default signal dispositions, `env` as its whole
  // environment and the three given fds as its standard input, output and error; no other fd
  // reaches it. Fails with "fork/exec <path>: <cause>".
  static base::Result<std::shared_ptr<ChildProcess>> Spawn(const std::string& path,
                                                           const std::vector<std::string>& env,
                                                           int stdin_fd, int stdout_fd,
                                                           int stderr_fd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `sig` to the child's process group (`group`) or to the child alone. Once the child has
  // been reaped this fails with "no such process" without sending anything.
  base::Result<> Kill(int sig, bool group);

  // Blocks until the child has exited (it is not reaped here) or StopWaiting is called; true for
  // the exit.
  bool WaitExited();
  // Ends every WaitExited, now and later.
  void StopWaiting();
  // True once the child has exited, reaped or not.
  bool HasExited();

  // The reaper's step between the exit and the reap: SIGTERM to what is left of the child's
  // process group and to the processes `adopted` selects (those of the child's that left its
  // group), SIGKILL after the grace. Its group id cannot pass to another group while the child is
  // unreaped, so every process found under it is one the child started (or one of theirs).
  // Nothing once the child has been reaped.
  process::GroupEnding EndRest(const process::GroupEndTimes& times,
                               const process::ListingTest& adopted);
  // The child's start, in clock ticks since boot; 0 when /proc could not tell.
  std::uint64_t startTime() const { return start_time_; }

  // Reaps this child alone; the first call waits for it, later calls return that outcome again.
  ChildExit Reap();

 private:
  ChildProcess(pid_t pid, base::UniqueFd pidfd, base::UniqueFd wake);

  const pid_t pid_;
  const std::uint64_t start_time_;
  const base::UniqueFd pidfd_;
  const base::UniqueFd wake_;
  // Held by every signal and by the reap.
  base::Mutex mu_;
  std::optional<ChildExit> reaped_ BELMORIC_GUARDED_BY(mu_);
};

// The stop paths' kill: SIGKILL to the child's process group, and to the child alone when that
// fails. Nothing to do for an absent process.
base::Result<> terminateProcessTree(ChildProcess* process);

// True for an absent process and for one that has exited.
bool processExitConfirmed(ChildProcess* process);

// One entry of a child's environment that the agent sets itself.
struct EnvironmentEntry {
  std::string_view name;
  std::string_view value;
};

// The environment of a child: every entry of the agent's `agent` but those it inherited under a
// name of `own`, followed by "<name>=<value>" for each of `own` in order.
std::vector<std::string> childEnvironment(const std::vector<std::string>& agent,
                                          std::initializer_list<EnvironmentEntry> own);

}  // namespace belmoric::plugin_runtime
