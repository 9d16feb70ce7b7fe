/*
 * Raises the process's soft limit on open descriptors as far as the hard limit and the kernel's
 * ceiling allow. RaiseOpenFileLimit reads the limit, has RaisedOpenFileLimit work out the target
 * without a system call, sets it only if it differs, and reads back the result.
 */
#include "internal/process/open_file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "internal/base/os_error.h"

namespace belmoric::process {
namespace {

// The most descriptors a process may have, whatever its limit says.
std::uint64_t KernelDescriptorCeiling() {
  std::ifstream file("/proc/sys/fs/nr_open");
  std::uint64_t ceiling = 0;
  // A file that is missing, unreadable or zero falls through to the default.
  if (file >> ceiling && ceiling > 0) return ceiling;
  return 1024 * 1024;  // the kernel's own default
}

}  // namespace

base::Result<OpenFileLimit> CurrentOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "getrlimit"));
  }
  return OpenFileLimit{limit.rlim_cur, limit.rlim_max};
}

OpenFileLimit RaisedOpenFileLimit(OpenFileLimit current, std::uint64_t nr_open) {
  // An unlimited hard limit is RLIM_INFINITY, the largest value, so nr_open wins.
  const std::uint64_t ceiling = std::min(current.hard, nr_open);
  if (current.soft >= ceiling) return current;
  // With {1024, 4096} and a ceiling of 2048, both become 2048.
  return OpenFileLimit{ceiling, ceiling};
}

base::Result<OpenFileLimit> RaiseOpenFileLimit() {
  auto current = CurrentOpenFileLimit();
  if (!current) return current;
  const OpenFileLimit target = RaisedOpenFileLimit(*current, KernelDescriptorCeiling());
  if (target.soft == current->soft && target.hard == current->hard) return current;
  rlimit raised{static_cast<rlim_t>(target.soft), static_cast<rlim_t>(target.hard)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "setrlimit"));
  }
  return CurrentOpenFileLimit();
}

}  // namespace belmoric::process
