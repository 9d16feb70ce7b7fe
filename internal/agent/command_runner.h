#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace belmoric::agent {

// What a finished command left behind: its standard output and standard error as one text, in
// the order written, and why it failed, if it did ("exit status 1", "signal: killed", a start
// failure or the time-out).
struct CommandOutcome {
  std::string output;
  std::optional<base::Error> error;
};

// Runs the executable at `path` with `args` (argv[0] is `path`) and waits for it, at most
// `timeout`. The child gets the agent's environment, /dev/null as standard input, one pipe for
// both output streams, a process group of its own, an empty signal mask and default signal
// dispositions; it inherits no other descriptor. When the time-out passes, the child's whole
// process group is killed, so that a hung tool cannot hold up its caller.
CommandOutcome runCombinedOutput(const std::string& path, const std::vector<std::string>& args,
                                 std::chrono::nanoseconds timeout);

}  // namespace belmoric::agent
