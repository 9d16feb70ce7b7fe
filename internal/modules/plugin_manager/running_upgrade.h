#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/shared/repo_index.h"

namespace belmoric::plugin_manager {

class PluginInstaller;
class UpgradeDeferrals;

// Upgrades a running plugin: the target is downloaded beside the running version, the upgrade is
// parked while a busy workload blocks the restart, and otherwise the plugin is stopped, the
// pointers move ("previous.version" = current, "active.version" = target) and the target starts,
// falling back to the current version when it does not.
base::Result<> upgradeRunningPlugin(UpgradeDeferrals& deferrals, const PluginInstaller& installer,
                                    const std::string& plugin, const std::string& current_version,
                                    const std::string& target_version,
                                    const shared::RepoVersion& entry);

}  // namespace belmoric::plugin_manager
