#pragma once

#include <string_view>

namespace belmoric::config {

// Settings the agent reads only as lists. Every value of the main file is text, so these belong
// in the override file: a main-file line for one of them hides the list below it, and the agent
// then finds no usable value.
inline constexpr std::string_view kAutostartPluginsKey = "agent.plugins";
inline constexpr std::string_view kLogOutputsKey = "logging.outputs";

// True for a key of a list-only setting, in any letter case.
bool IsListOnlyKey(std::string_view key);

}  // namespace belmoric::config
