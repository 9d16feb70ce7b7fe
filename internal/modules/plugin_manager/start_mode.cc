/*
 * Reads the start mode from the manifests of installed versions and converts a running plugin to a
 * target that is not kept resident. reconcileRunningNotDesired first makes sure the target is
 * installed, its manifest is valid and the restart blocker can be determined; an error in any of
 * these returns before a record exists. Only then is a deferral recorded, its status pushed, and
 * the record either applied at once or left parked behind the blocker.
 */
#include "internal/modules/plugin_manager/start_mode.h"

#include "internal/base/file_path.h"
#include "internal/base/go_quote.h"
#include "internal/modules/plugin_manager/deferrals.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "internal/modules/plugin_manager/version_staging.h"
#include "internal/shared/package_manifest.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {

namespace {

bool VersionIsOnDemand(const std::string& plugin_dir, const std::string& plugin,
                       const std::string& version) {
  auto manifest = shared::ParsePackageManifest(
      base::PathJoin(plugin_dir, plugin, version, shared::kManifestFileName));
  // A manifest that cannot be parsed counts as not on-demand, so callers get a plain false and no
  // error.
  return manifest && manifest->StartMode == kOnDemandStartMode;
}

}  // namespace

bool targetIsOnDemand(const std::string& plugin_dir, const pendingDeferral& record) {
  // Without a target there is no version directory whose manifest could be read.
  if (record.TargetVersion.empty()) return false;
  return VersionIsOnDemand(plugin_dir, record.Plugin, record.TargetVersion);
}

bool activeVersionIsOnDemand(const std::string& plugin_dir, const std::string& plugin) {
  auto active =
      shared::ReadVersionPointer(base::PathJoin(plugin_dir, plugin), shared::kActiveVersionFile);
  // A pointer that cannot be read gives false as well, the same answer as for a version with
  // another start mode.
  return active && VersionIsOnDemand(plugin_dir, plugin, *active);
}

base::Result<bool> reconcileRunningNotDesired(
    UpgradeDeferrals& deferrals, const PluginInstaller& installer, const std::string& plugin,
    const std::string& running_version, const std::string& target_version,
    const shared::RepoVersion* entry, bool on_demand_required) {
  const std::string version_dir = base::PathJoin(deferrals.pluginDir(), plugin, target_version);
  if (!shared::HasInstallComplete(version_dir)) {
    // Without a catalog entry there is nothing to download from, so a null entry works only for a
    // target that is already installed.
    if (entry == nullptr) {
      return base::Fail(
          base::Errorf("on-demand target {}/{} is not staged", plugin, target_version));
    }
    if (auto downloaded =
            installer.downloadVersionToDir(plugin, target_version, *entry, version_dir);
        !downloaded) {
      return base::Fail(downloaded.error());
    }
  }
  auto manifest =
      shared::ParsePackageManifest(base::PathJoin(version_dir, shared::kManifestFileName));
  if (!manifest) return base::Fail(base::Wrap(manifest.error(), "parse on-demand target manifest"));
  // Runs for a target found on disk as well as for one just downloaded, and before the blocker is
  // looked up, so invalid metadata never leads to a record or a stop.
  if (auto valid = lifecycleMetadataOf(*manifest).ValidateLifecycleMetadata(plugin); !valid) {
    return base::Fail(base::Wrap(valid.error(), "on-demand target lifecycle metadata"));
  }
  // The start mode is enforced only on request; otherwise a target with another mode goes through
  // the same conversion.
  if (on_demand_required && manifest->StartMode != kOnDemandStartMode) {
    return base::Fail(base::Errorf("target {}/{} start_mode {} is not on-demand", plugin,
                                   target_version, base::GoQuote(manifest->StartMode)));
  }
  auto blocker =
      evaluateRestartBlocker(deferrals.bus(), deferrals.pluginDir(), plugin, deferrals.logger());
  // A failed evaluation is an error, unlike an empty blocker, which means that nothing stands in
  // the way.
  if (!blocker) {
    return base::Fail(
        base::Wrapf(blocker.error(), "evaluate on-demand conversion safety for {}", plugin));
  }
  // The record is made even when nothing blocks, so an immediate conversion and a parked one are
  // both carried out from a deferral record.
  pendingDeferral record =
      deferrals.upsertNonResidentDeferral(plugin, running_version, target_version, *blocker);
  deferrals.pushPendingStatus(record);
  if (!*blocker) {
    deferrals.applyDeferral(record);
    // The outcome is read from the record itself: if one with this DeferralID is still held for
    // the plugin after applying, the change is parked and the result is true; if it is gone, the
    // result is false.
    return deferrals.deferralMatches(plugin, record.DeferralID);
  }
  deferrals.logger().Info("resident plugin stop deferred by busy workload", "plugin", plugin,
                          "target_version", target_version, "blocking_plugin", (*blocker)->Plugin,
                          "workload_class", (*blocker)->Class, "detail", (*blocker)->Detail);
  return true;
}

}  // namespace belmoric::plugin_manager
