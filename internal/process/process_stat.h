#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::process {

// What the kernel says of one process in /proc/<pid>/stat, as far as telling it from a later
// process with the same number goes.
struct ProcessStat {
  pid_t pid = 0;
  // "R", "S", "D", "Z", ... as one character.
  char state = '?';
  // The parent's pid (its thread group), 0 for a process without one in this namespace.
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  // Clock ticks from boot to the process's start: with the pid and the boot, it names the process
  // for good, where the pid alone is handed on once the process is reaped.
  std::uint64_t start_time = 0;

  // Dead, waiting to be reaped or being reaped.
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// Reads a stat line: the command name, between the first "(" and the last ")", may hold anything.
base::Result<ProcessStat> ParseProcessStat(std::string_view text);

// The process `pid` as it is now; fails with "no such file or directory" once it has been reaped.
base::Result<ProcessStat> ReadProcessStat(pid_t pid);

// Every process that /proc lists and that could be read, in no particular order.
std::vector<ProcessStat> ListProcesses();

// The children of this process, ended ones included, in no particular order: from the lists the
// kernel keeps of each of its threads (a child belongs to the thread that started it, one that
// came to the process as its subreaper to whichever thread the kernel chose), so that the look
// costs what the process has of children and threads, not what the machine has of processes.
// Where the kernel keeps no such lists, from every process. A child that ends and is reaped
// during the look may be missed, as may one that comes meanwhile.
std::vector<ProcessStat> ListChildren();

// The value of the entry `name` in the environment the process `pid` started its program with,
// as /proc keeps it (what the program was given, unless it wrote over that memory; the first
// entry of that name when there are several); none without one. Entries longer than a few
// hundred bytes are passed over unread. Fails when the environment cannot be read: the process
// is gone, or not this process's to look into.
base::Result<std::optional<std::string>> ReadEnvironmentValue(pid_t pid, std::string_view name);

// The real user of the process `pid`, which whoever started it chose, not the program.
base::Result<uid_t> ReadRealUser(pid_t pid);

// The identity of the running boot: start times count from it.
base::Result<std::string> BootId();

}  // namespace belmoric::process
