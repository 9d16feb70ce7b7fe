#include <iostream>
#include <string>
#include <vector>

#include "cmd/agent/commands/command_tree.h"
#include "internal/agent/agent_main.h"

namespace {

constexpr std::string_view kAgentVersion = "0.51.0.0";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = belmoric::cmd::agent::commands::Execute(
      kAgentVersion, args, belmoric::agent::StartAgent, std::cout, std::cerr);
  return result ? 0 : 1;
}
