#pragma once

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace belmoric::process {

// Both ends of a pipe, each close-on-exec, so a child gets one only through its spawn's
// descriptor settings.
struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

base::Result<Pipe> MakePipe();

}  // namespace belmoric::process
