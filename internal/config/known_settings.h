#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmoric::config {

// The settings of the agent's own sections: "agent.", "logging.", "plugin_lifecycle." and
// "power_events.". Plugins keep settings of their own in the same files and read them through the
// configuration service, so a key outside these sections is never questioned.

// True for a key, in any letter case, below one of the agent's own sections.
bool InAgentSection(std::string_view key);

// True for a key, in any letter case, that the agent reads or records.
bool IsKnownSetting(std::string_view key);

// The known settings as the configuration guide names them: "<class>" stands for any workload
// class, and "logging.components" covers every key below it.
const std::vector<std::string>& KnownSettingNames();

// For a key of the agent's own sections that it does not know, the one text of its warning and
// its refusal: `unknown setting "agent.plugin_dri" (did you mean "agent.plugin_dir"?)`, with the
// known setting nearest to it. Nothing for any other key.
std::optional<std::string> UnknownSettingText(std::string_view key);

}  // namespace belmoric::config
