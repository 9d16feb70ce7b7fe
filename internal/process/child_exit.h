#pragma once

#include <sys/types.h>

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace belmoric::process {

// A descriptor that becomes readable when the child `pid` ends, for a waiter that must not block
// in waitpid (poll it beside other descriptors). The child must not have been reaped yet.
base::Result<base::UniqueFd> OpenPidfd(pid_t pid);

// Blocks until the child `pid` ends and reaps it, then forgets it as an own child; its wait
// status.
base::Result<int> WaitForExit(pid_t pid);

// The wait status as a shell reports it: the exit code, or 128 plus the number of the signal
// that ended the child.
int ShellExitCode(int wait_status);

}  // namespace belmoric::process
