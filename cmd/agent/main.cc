#include <iostream>
#include <string>
#include <vector>

#include "cmd/agent/commands/command_tree.h"

namespace {

constexpr std::string_view kAgentVersion = "0.51.0.0";

// The service start-up is not part of this build yet; `serve` says so instead of running.
belmoric::base::Result<> StartAgentNotBuilt(const std::string&, const std::string&) {
  return belmoric::base::Fail(belmoric::base::Error("agent start-up is not built yet"));
}

}  // namespace

int main(int argc, char** argv) {
  // The built-in modules are registered here, before the command tree runs.

  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = belmoric::cmd::agent::commands::Execute(kAgentVersion, args, StartAgentNotBuilt,
                                                        std::cout, std::cerr);
  return result ? 0 : 1;
}
