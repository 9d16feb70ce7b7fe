#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/modules/plugin_manager/deferral_record.h"

namespace belmoric::plugin_manager {

// The file beside a plugin's version pointers that holds its parked upgrade, so that an agent that
// stops before the upgrade is carried out still knows of it: "active.version" keeps naming the
// version that runs, and the next agent re-checks this record against the catalog before anything
// acts on it.
inline constexpr std::string_view kParkedUpgradeFile = "parked-upgrade.json";

// The record's text: what the next agent needs to take the parked upgrade up again where this one
// left it (its id, the two versions, and the first capped block its deadline counts from).
base::Result<std::string> encodeParkedUpgrade(const pendingDeferral& record);

// The record a text holds; the plugin is `plugin`. Fails for a text this agent did not write.
base::Result<pendingDeferral> decodeParkedUpgrade(const std::string& plugin, std::string_view text);

// Replaces the file in `plugin_dir_of_plugin` with `text`, flushed, through a temporary file.
base::Result<> writeParkedUpgrade(const std::string& plugin_dir_of_plugin, std::string_view text);

// Removes the file; a file that is not there is no error.
base::Result<> removeParkedUpgrade(const std::string& plugin_dir_of_plugin);

// The text of the file when it is one only the agent's own user can have written
// (FileSystem::ReadOwnFile); an empty text when there is no file. Fails with the reason otherwise.
base::Result<std::string> readParkedUpgrade(const std::string& plugin_dir_of_plugin);

}  // namespace belmoric::plugin_manager
