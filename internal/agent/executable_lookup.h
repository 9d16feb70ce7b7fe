#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace belmoric::agent {

// The full path of the executable `name` in the first directory of `search_path` (a PATH value)
// that holds one: a regular file the agent may execute. Empty and relative entries are skipped,
// so that a tool is never picked up from whatever the working directory happens to be.
std::optional<std::string> lookPath(std::string_view name, std::string_view search_path);

// The agent's own search path: the PATH of its environment, empty when unset.
std::string processSearchPath();

}  // namespace belmoric::agent
