#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/agent/commands/command_tree.h"
#include "internal/agent/agent_main.h"
#include "internal/logging/journal_stream.h"
#include "internal/modules/builtin/builtin.h"
#include "plugin-sdk/proto/registry/register_schemas.h"

namespace {

constexpr std::string_view kAgentVersion = BELMORIC_AGENT_VERSION;

// glibc hands a thread that finds its arena locked a new one, up to eight per core. The agent runs
// a hundred and more threads that each allocate a little now and then, so its heap spreads over
// dozens of arenas whose freed pages no other thread reuses, and RSS keeps rising while the live
// heap stays small. Two arenas keep it level; the agent's allocation rate is far below what would
// make them contended. An operator's MALLOC_ARENA_MAX (or glibc.malloc.arena_max in
// GLIBC_TUNABLES) wins, so that the cap can be changed without a build.
constexpr int kMallocArenaMax = 2;

// Runs before any thread starts: glibc fixes the number of arenas as threads first allocate.
void CapMallocArenas() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr &&
       std::string_view(tunables).find("glibc.malloc.arena_max") != std::string_view::npos)) {
    return;
  }
  // A failure leaves glibc's own limit; another allocator (a sanitizer's) has no arenas to cap.
  ::mallopt(M_ARENA_MAX, kMallocArenaMax);
}

}  // namespace

int main(int argc, char** argv) {
  CapMallocArenas();
  if (auto schemas = belmoric::sdkproto::RegisterSchemas(); !schemas) {
    std::cerr << "Error: " << schemas.error().Message() << '\n';
    return 1;
  }
  if (auto registered = belmoric::builtin::RegisterBuiltinModules(); !registered) {
    std::cerr << "Error: " << registered.error().Message() << '\n';
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // What the command tree reports of a failure (the error and the command's usage), which it
  // writes once the command has ended: on the journal's stream it is an error, not info.
  std::ostringstream failure;
  auto result = belmoric::cmd::agent::commands::Execute(
      kAgentVersion, args, belmoric::agent::StartAgent, std::cout, failure);
  if (belmoric::logging::StderrIsJournal()) {
    std::cerr << belmoric::logging::WithJournalPriority(failure.str(),
                                                        belmoric::logging::kLevelError);
  } else {
    std::cerr << failure.str();
  }
  return result ? *result : 1;
}
