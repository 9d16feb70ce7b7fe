#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::process {

// A child this process started and has not reaped yet.
struct OwnChild {
  pid_t pid = 0;
  // As /proc gave it right after the start; 0 when it could not be read.
  std::uint64_t start_time = 0;
};

// Runs `spawn`, which starts one child and returns its pid, and records the child as this
// process's own before any reaper of orphans can look: such a reaper takes only the children that
// are not recorded, so it never takes one whose owner waits to reap it.
base::Result<pid_t> SpawnOwnChild(const std::function<base::Result<pid_t>()>& spawn);

// The owner has reaped the child `pid`: from now on the pid may name an orphan.
void ForgetReapedChild(pid_t pid);

// The children recorded, in pid order.
std::vector<OwnChild> OwnChildren();

// Runs `reap` with the pids of the children recorded, while no child is recorded or forgotten.
void WithOwnChildren(const std::function<void(const std::set<pid_t>& own)>& reap);

// From now on each forget writes one byte to `fd`, which must stay open for the rest of the
// process's life and not block (a full pipe drops the byte); -1: no byte.
void WakeOnForget(int fd);

}  // namespace belmoric::process
