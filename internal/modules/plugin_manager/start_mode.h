#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/modules/plugin_manager/deferral_record.h"
#include "internal/shared/repo_index.h"

namespace belmoric::plugin_manager {

class PluginInstaller;
class UpgradeDeferrals;

inline constexpr std::string_view kOnDemandStartMode = "on-demand";

// Whether the record's target version is installed with the start mode "on-demand"; false
// without a target or with an unreadable manifest.
bool targetIsOnDemand(const std::string& plugin_dir, const pendingDeferral& record);

// Whether the version "active.version" names is installed with the start mode "on-demand": a
// roster plugin converted to start per command. False when either cannot be read.
bool activeVersionIsOnDemand(const std::string& plugin_dir, const std::string& plugin);

// Turns a running roster plugin whose catalog entry became on-demand into a non-resident one:
// the running instance is stopped and the target becomes the active version, at once when nothing
// busy blocks it, else parked as a conversion, with "active.version" on the version that runs
// until the conversion is carried out. `entry` (may be null) lets a target that is not installed
// yet be downloaded. True when the change is left parked.
base::Result<bool> reconcileRunningNotDesired(
    UpgradeDeferrals& deferrals, const PluginInstaller& installer, const std::string& plugin,
    const std::string& running_version, const std::string& target_version,
    const shared::RepoVersion* entry, bool on_demand_required);

}  // namespace belmoric::plugin_manager
