/*
 * Starts a child with pipes on chosen standard streams: it makes the pipes, puts the child's ends
 * into the spawn options and spawns, and an early return on failure closes whatever was opened
 * through the owning descriptors.
 */
#include "internal/process/piped_child.h"

#include <utility>

#include "internal/process/pipe.h"

namespace belmoric::process {

base::Result<PipedChild> SpawnPiped(SpawnOptions options, PipedStreams streams) {
  PipedChild child;
  // The child's ends, closed when this returns.
  base::UniqueFd child_in;
  base::UniqueFd child_out;
  base::UniqueFd child_err;
  auto connect = [](bool wanted, base::UniqueFd& parent_end, base::UniqueFd& child_end,
                    bool parent_writes) -> base::Result<> {
    if (!wanted) return {};
    auto pipe = MakePipe();
    if (!pipe) return base::Fail(pipe.error());
    // For stdin the parent keeps the write end and the child gets the read end; for stdout and
    // stderr it is the other way round.
    parent_end = std::move(parent_writes ? pipe->write : pipe->read);
    child_end = std::move(parent_writes ? pipe->read : pipe->write);
    return {};
  };
  if (auto made = connect(streams.in, child.stdin_write, child_in, true); !made)
    return base::Fail(made.error());
  if (auto made = connect(streams.out, child.stdout_read, child_out, false); !made)
    return base::Fail(made.error());
  if (auto made = connect(streams.err, child.stderr_read, child_err, false); !made)
    return base::Fail(made.error());
  // Only the number is lent: child_in stays the owner and must live until Spawn returns.
  if (streams.in) options.stdin_fd = child_in.get();
  if (streams.out) options.stdout_fd = child_out.get();
  if (streams.err) options.stderr_fd = child_err.get();

  auto pid = Spawn(options);
  if (!pid) return base::Fail(pid.error());
  child.pid = *pid;
  return child;
}

}  // namespace belmoric::process
