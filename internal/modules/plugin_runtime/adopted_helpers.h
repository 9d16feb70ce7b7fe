#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "internal/process/process_group.h"

namespace belmoric::plugin_runtime {

// Which of the processes that came to the agent as their subreaper end with a plugin whose own
// process has just ended (pid `leader`, started at `leader_start`, with `mark` as the value of
// the agent's mark in its environment).
//
// A process that left the plugin's group (a daemon's double fork into a session of its own) came
// to the agent when its parent ended. Its line below the agent is all that is left of where it
// came from, with the environment each process of the line started with: the mark is passed on
// there unless a process cleared it. The nearest process of the line that carries a mark decides:
// this plugin's, and the process ends with the plugin; another's, and it does not.
//
// Where no process of the line carries a mark, or none can be read, only starts tell: the top of
// the line started while the plugin ran, and any plugin process that is still running and started
// no later could be where it came from instead. So such a line ends with this plugin when no
// running child of the agent started before its top; otherwise it ends with the last of those.
//
// Nothing that started before the plugin ends with it, nor anything below a child the agent
// started itself (a plugin that still runs, one of the agent's commands). Selects nothing while
// the agent is not the subreaper of its children, or without the plugin's start.
process::ListingTest adoptedHelpersOf(pid_t leader, std::uint64_t leader_start, std::string mark);

}  // namespace belmoric::plugin_runtime
