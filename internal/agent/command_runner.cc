/*
 * Runs a command by passing one pipe through three stages: spawn the child with the write end,
 * drain the read end against a deadline fixed at the start, then collect the wait status. Failures
 * to start, time-outs and bad statuses all end up in the outcome's error, and output read before a
 * time-out is kept.
 */
#include "internal/agent/command_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/signal_text.h"
#include "internal/base/go_duration.h"
#include "internal/base/os_error.h"
#include "internal/process/child_exit.h"
#include "internal/process/pipe.h"
#include "internal/process/spawn.h"

namespace belmoric::agent {
namespace {

using Clock = std::chrono::steady_clock;

// The wait status in the words an operator reads elsewhere in the agent's errors.
base::Error exitStatusError(int status) {
  if (WIFEXITED(status)) return base::Errorf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}", signalText(WTERMSIG(status)));
  return base::Errorf("wait status {:#x}", status);
}

// Reads everything the child writes until the pipe ends or the deadline passes; false on the
// deadline.
bool drainUntil(int fd, Clock::time_point deadline, std::string& output) {
  char buffer[4096];
  for (;;) {
    // Rounding up turns a remaining 0.3 ms into 1 ms, so poll sleeps instead of spinning with a
    // zero timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    // The cap keeps the value within int; with 90 s left, poll waits up to 60 s, then the loop
    // recomputes the rest.
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    output.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

CommandOutcome runCombinedOutput(const std::string& path, const std::vector<std::string>& args,
                                 std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  CommandOutcome outcome;

  auto pipe = process::MakePipe();
  if (!pipe) {
    const base::Errno* cause = base::As<base::Errno>(pipe.error());
    outcome.error = cause ? base::PathError("fork/exec", path, cause->code) : pipe.error();
    return outcome;
  }

  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = process::Spawn({.path = path,
                             .argv = std::move(argv),
                             .environment = process::CurrentEnvironment(),
                             .stdout_fd = pipe->write.get(),
                             .stderr_fd = pipe->write.get()});
  if (!pid) {
    outcome.error = pid.error();
    return outcome;
  }
  // While the parent holds a write end, the read side never sees end of file, and even a quick
  // command would last until the deadline.
  pipe->write.reset();

  const bool finished = drainUntil(pipe->read.get(), deadline, outcome.output);
  // The negative pid addresses the group. Killing comes before the wait, which would otherwise
  // block on a hung child.
  if (!finished) ::kill(-*pid, SIGKILL);
  pipe->read.reset();
  auto waited = process::WaitForExit(*pid);
  if (!waited) {
    outcome.error = waited.error();
    return outcome;
  }
  const int status = *waited;

  // Tested first, because the killed child's status would otherwise be reported as a signal.
  if (!finished) {
    outcome.error = base::Errorf("command did not finish within {}", base::DurationString(timeout));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.error = exitStatusError(status);
  }
  return outcome;
}

}  // namespace belmoric::agent
