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

// Raises the soft limit to the hard one (to the kernel's ceiling on descriptors when the hard limit
// is unlimited) and returns the limit now in force.
base::Result<OpenFileLimit> RaiseOpenFileLimit();

}  // namespace belmoric::process
