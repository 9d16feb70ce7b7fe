#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/shared/repo_index.h"

namespace belmoric::plugin_manager {

class PluginInstaller;
class UpgradeDeferrals;

// The identity of an upgrade that stopped nothing because the new active pointer could not be
// written beforehand; its chain holds the write's error.
inline const base::Error ErrUpgradePostponed("plugin upgrade postponed");

// Moves the pointers of `plugin` to `target` around `stop`: "active.version" = target and
// "previous.version" = what the active pointer names are written and flushed first, `stop` then
// stops what runs, and the two are renamed into place. True once they are; false, with neither
// moved, when the manager is stopping by the time `stop` returns: the next agent then starts what
// ran. When the new active pointer cannot be written nothing is stopped (ErrUpgradePostponed); a
// failed `stop` ends it with its error and the pointers as they were. `previous_action` says what
// a lost "previous.version" leaves.
base::Result<bool> moveToVersion(UpgradeDeferrals& deferrals, const std::string& plugin,
                                 const std::string& target,
                                 const std::function<base::Result<>()>& stop,
                                 std::string_view previous_action);

// Replaces the version of `plugin` that runs, or ran last, by `target`: moveToVersion, then
// `target` starts. True once it has; a target that does not start falls back to `current` and is
// an error; false when moveToVersion left the pointers for the next agent.
base::Result<bool> switchToVersion(UpgradeDeferrals& deferrals, const std::string& plugin,
                                   const std::string& current, const std::string& target,
                                   const std::function<base::Result<>()>& stop,
                                   std::string_view previous_action);

// Upgrades a running plugin: the target is downloaded beside the running version, the upgrade is
// parked while a busy workload blocks the restart, and otherwise the plugin is stopped, the
// pointers move ("previous.version" = current, "active.version" = target) and the target starts,
// falling back to the current version when it does not. Both pointers are written to disk before
// the stop and only renamed into place after it: when the new "active.version" cannot be written
// the plugin is not stopped and the result is ErrUpgradePostponed. Once the manager is stopping,
// a plugin stopped for its upgrade is not started again, and the pointers stay on what ran.
base::Result<> upgradeRunningPlugin(UpgradeDeferrals& deferrals, const PluginInstaller& installer,
                                    const std::string& plugin, const std::string& current_version,
                                    const std::string& target_version,
                                    const shared::RepoVersion& entry);

}  // namespace belmoric::plugin_manager
