#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace belmoric::cmd::agent::commands {

// The compiler that built the program and its version ("gcc 12.2.0").
std::string ToolchainText();

// The two lines of `version`.
void PrintVersion(std::ostream& out, std::string_view agent_version);

}  // namespace belmoric::cmd::agent::commands
