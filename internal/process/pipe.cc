/*
 * Makes a pipe with close-on-exec set in the same call, so no concurrent fork and exec inherits an
 * end.
 */
#include "internal/process/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/os_error.h"

namespace belmoric::process {

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "pipe"));
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

}  // namespace belmoric::process
