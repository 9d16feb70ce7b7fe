#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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
// process's own. A reaper of orphans takes only children that are not recorded and, while a spawn
// is under way, none at all: the new child may have ended before it is recorded, and its owner
// waits to reap it. The record is not held meanwhile, so a slow start stalls no other spawn, reap
// or look.
base::Result<pid_t> SpawnOwnChild(const std::function<base::Result<pid_t>()>& spawn);

// The owner has reaped the child `pid`: from now on the pid may name an orphan.
void ForgetReapedChild(pid_t pid);

// The children recorded, in pid order.
std::vector<OwnChild> OwnChildren();

// The start of the recorded child `pid` as SpawnOwnChild read it; 0 when it is not recorded or
// its start could not be read.
std::uint64_t OwnChildStartTime(pid_t pid);

// Runs `act` for each of `pids` that is not recorded, while no child is recorded or forgotten.
// While a spawn is under way it runs `act` for none and returns false; the byte of
// WakeOnRecordChange tells when to try again.
bool ForEachUnrecorded(const std::vector<pid_t>& pids, const std::function<void(pid_t)>& act);

// From now on each forget and the end of each spawn write one byte to `fd`, which must stay open
// for the rest of the process's life and not block (a full pipe drops the byte); -1: no byte.
void WakeOnRecordChange(int fd);

}  // namespace belmoric::process
