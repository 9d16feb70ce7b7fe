#pragma once

#include <string>
#include <vector>

namespace belmoric::tests::cli {

struct AgentRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the agent program with `args` in directory `cwd` and waits for it to end.
AgentRun RunAgent(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace belmoric::tests::cli
