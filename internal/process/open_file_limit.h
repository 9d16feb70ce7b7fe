#pragma once

#include <cstdint>

#include "internal/base/result.h"

namespace belmoric::process {

// The process's limit on open descriptors (RLIMIT_NOFILE): descriptors are numbered below `soft`;
// `soft` may be raised up to `hard` without privilege.
struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

base::Result<OpenFileLimit> CurrentOpenFileLimit();

// What RaiseOpenFileLimit asks for, the kernel's ceiling on a process's descriptors (fs.nr_open)
// being `nr_open`: the soft limit up to the hard one, neither above the ceiling, which the kernel
// refuses as a hard limit whatever the caller's privilege. A hard limit above it (one set before
// the ceiling was lowered) comes down to it; a soft limit already at or above it stays.
OpenFileLimit RaisedOpenFileLimit(OpenFileLimit current, std::uint64_t nr_open);

// Raises the soft limit as RaisedOpenFileLimit says and returns the limit now in force.
base::Result<OpenFileLimit> RaiseOpenFileLimit();

}  // namespace belmoric::process
