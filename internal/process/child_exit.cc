/*
 * Waits for a child process to end, through a pollable descriptor or by a blocking reap, and turns
 * its wait status into an exit code.
 */
#include "internal/process/child_exit.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/os_error.h"
#include "internal/process/own_children.h"

namespace belmoric::process {

base::Result<base::UniqueFd> OpenPidfd(pid_t pid) {
  // The descriptor comes close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "pidfd_open"));
  return base::UniqueFd(static_cast<int>(fd));
}

base::Result<int> WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::Wrap(base::ErrnoError(errno), "waitpid"));
  }
  // Forgotten only once reaped: the orphan reaper leaves a recorded pid to its owner.
  ForgetReapedChild(pid);
  return status;
}

int ShellExitCode(int wait_status) {
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

}  // namespace belmoric::process
