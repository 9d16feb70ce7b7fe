#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "internal/process/process_stat.h"

namespace belmoric::process {

struct GroupEndTimes {
  // Between SIGTERM and SIGKILL.
  std::chrono::nanoseconds grace{};
  // How long the killed may take to go.
  std::chrono::nanoseconds kill_wait{};
};

// What ending a group came to, in processes.
struct GroupEnding {
  // Sent SIGTERM: every live member found.
  std::size_t terminated = 0;
  // Still there after the grace (or found only then), sent SIGKILL.
  std::size_t killed = 0;
  // Still there after the kill wait.
  std::size_t survivors = 0;
};

// Which processes are the ones to end.
using ProcessTest = std::function<bool(const ProcessStat&)>;
// The test for the processes of one listing of them all, made from that listing: a test that
// looks at a process's forebears finds them there instead of reading each one again.
using ListingTest = std::function<ProcessTest(const std::vector<ProcessStat>& listing)>;

// Ends every live process that `selects` accepts, other than the caller: SIGTERM, then SIGKILL to
// what is still there after the grace, then a wait for those to go. Processes that come to be
// selected meanwhile (forked by those being ended) are found by looking again whenever all those
// known have ended. Nothing waits when none is selected; the waits run on the process's monotonic
// clock.
//
// Each process is signalled through a pidfd and only after its /proc entry, read again once the
// pidfd was open, still shows the start time it was listed with and is still selected: one that
// ends meanwhile and whose pid passes to another process is never signalled.
GroupEnding EndProcesses(const ProcessTest& selects, const GroupEndTimes& times);
// EndProcesses with a test made afresh for each listing; the re-check of a listed process before
// it is signalled uses the test of its listing.
GroupEnding EndProcesses(const ListingTest& selects, const GroupEndTimes& times);

// EndProcesses of the processes of group `pgid` that `belongs` accepts. That a process carrying
// `pgid` is one of the group meant, the caller must know: a group id cannot be taken by another
// group while a process (a zombie included) holds it, so it is certain while the group's leader is
// unreaped; otherwise `belongs` has to tell by what the caller recorded of the group.
GroupEnding EndProcessGroup(pid_t pgid, const ProcessTest& belongs, const GroupEndTimes& times);

}  // namespace belmoric::process
