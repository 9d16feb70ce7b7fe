#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::cmd::agent::commands {

// Runs the agent as a service until it stops: the configuration path ("" for the default main
// file) and the agent version. Returns the exit status of the completed run.
using ServeAction =
    std::function<base::Result<int>(const std::string& config_path, const std::string& version)>;

// Runs the command tree on `args` (the words after the program name). The root command and
// `serve` run `serve`; `version` prints the version; `config` holds the settings commands.
// Help goes to `out`; a parse or command error is printed to `err` with the command's usage and
// returned. Success carries the process's exit status: that of `serve`, 0 for the others.
base::Result<int> Execute(std::string_view version, const std::vector<std::string>& args,
                          const ServeAction& serve, std::ostream& out, std::ostream& err);

}  // namespace belmoric::cmd::agent::commands
