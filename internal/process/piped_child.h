#pragma once

#include <sys/types.h>

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"
#include "internal/process/spawn.h"

namespace belmoric::process {

// Which standard streams of the child get a pipe to the parent.
struct PipedStreams {
  bool in = false;
  bool out = false;
  bool err = false;
};

// A started child and the parent's ends of its pipes; an end not asked for is not valid.
struct PipedChild {
  pid_t pid = -1;
  base::UniqueFd stdin_write;
  base::UniqueFd stdout_read;
  base::UniqueFd stderr_read;
};

// As Spawn, with a new pipe for each stream named in `streams` in place of the descriptor that
// `options` gives for it. The child's ends are closed in the parent once it has started, so a
// read on an output pipe ends when the child (and whatever it passed the pipe to) has let go.
base::Result<PipedChild> SpawnPiped(SpawnOptions options, PipedStreams streams);

}  // namespace belmoric::process
