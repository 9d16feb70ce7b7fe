#include <iostream>
#include <string>
#include <vector>

#include "cmd/agent/commands/command_tree.h"
#include "internal/agent/agent_main.h"
#include "internal/modules/builtin/builtin.h"
#include "plugin-sdk/proto/registry/register_schemas.h"

namespace {

constexpr std::string_view kAgentVersion = BELMORIC_AGENT_VERSION;

}  // namespace

int main(int argc, char** argv) {
  if (auto schemas = belmoric::sdkproto::RegisterSchemas(); !schemas) {
    std::cerr << "Error: " << schemas.error().Message() << '\n';
    return 1;
  }
  if (auto registered = belmoric::builtin::RegisterBuiltinModules(); !registered) {
    std::cerr << "Error: " << registered.error().Message() << '\n';
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = belmoric::cmd::agent::commands::Execute(
      kAgentVersion, args, belmoric::agent::StartAgent, std::cout, std::cerr);
  return result ? 0 : 1;
}
