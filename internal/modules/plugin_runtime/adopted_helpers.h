#pragma once

#include <sys/types.h>

#include <cstdint>

#include "internal/process/process_group.h"

namespace belmoric::plugin_runtime {

// Which of the processes that came to the agent as their subreaper end with a plugin whose own
// process has just ended (pid `leader`, started at `leader_start`).
//
// A process that left the plugin's group (a daemon's double fork into a session of its own) keeps
// no mark of the plugin once its parent has ended: the agent knows only that it came to the
// agent, and when the process at the top of its line below the agent started. That top process
// started while the plugin ran; any plugin process that is still running and started no later
// could be where it came from instead. So the line ends with this plugin when no running child of
// the agent started before it; otherwise it ends with the last of those. It never ends with a
// plugin that started after it, and never while the plugin it came from still runs.
//
// Selects nothing while the agent is not the subreaper of its children.
process::ProcessTest adoptedHelpersOf(pid_t leader, std::uint64_t leader_start);

}  // namespace belmoric::plugin_runtime
