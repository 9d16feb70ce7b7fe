/*
 * Takes a plugin from one version to another in three layers. upgradeRunningPlugin makes sure the
 * target is installed and asks whether the restart has to wait; switchToVersion adds the start of
 * the target with its fallback; moveToVersion places the stop between the staging and the renaming
 * of the version pointers. The UpgradeDeferrals passed through all of them supplies the plugin
 * directory, the logger and the stopping state. A false from moveToVersion travels up as a result
 * of its own: no error, but no version change either.
 */
#include "internal/modules/plugin_manager/running_upgrade.h"

#include "internal/base/file_path.h"
#include "internal/modules/plugin_manager/deferrals.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "internal/modules/plugin_manager/plugin_control.h"
#include "internal/modules/plugin_manager/version_staging.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {

base::Result<> upgradeRunningPlugin(UpgradeDeferrals& deferrals, const PluginInstaller& installer,
                                    const std::string& plugin, const std::string& current_version,
                                    const std::string& target_version,
                                    const shared::RepoVersion& entry) {
  const logging::Logger& logger = deferrals.logger();
  logger.Info("starting plugin upgrade", "plugin", plugin, "current_version", current_version,
              "target_version", target_version);
  const std::string dir = base::PathJoin(deferrals.pluginDir(), plugin);
  const std::string version_dir = base::PathJoin(dir, target_version);
  // The target is completed on disk while the current version still runs, so a failed download
  // ends the upgrade with nothing stopped. A directory already marked complete is not downloaded
  // again.
  if (!shared::HasInstallComplete(version_dir)) {
    if (auto downloaded =
            installer.downloadVersionToDir(plugin, target_version, entry, version_dir);
        !downloaded) {
      return base::Fail(downloaded.error());
    }
  }
  auto deferred = deferrals.maybeDeferUpgrade(plugin, current_version, target_version);
  if (!deferred) return base::Fail(deferred.error());
  // A parked upgrade counts as success here, although the current version keeps running and the
  // pointers have not moved.
  if (*deferred) return {};
  auto switched = switchToVersion(
      deferrals, plugin, current_version, target_version,
      [&]() -> base::Result<> {
        if (auto stopped = stopPlugin(*deferrals.bus(), plugin, logger); !stopped) {
          return base::Fail(base::Wrap(stopped.error(), "failed to stop plugin"));
        }
        return {};
      },
      "rollback continues; earlier rollback metadata may be unavailable");
  if (!switched) return base::Fail(switched.error());
  // False means the manager was stopping and the pointers stayed, so the upgrade is not logged as
  // done, yet the caller still gets success.
  if (*switched) {
    logger.Info("plugin upgraded", "plugin", plugin, "old_version", current_version, "new_version",
                target_version);
  }
  return {};
}

base::Result<bool> moveToVersion(UpgradeDeferrals& deferrals, const std::string& plugin,
                                 const std::string& target,
                                 const std::function<base::Result<>()>& stop,
                                 std::string_view previous_action) {
  const logging::Logger& logger = deferrals.logger();
  const std::string dir = base::PathJoin(deferrals.pluginDir(), plugin);
  // Staging comes before the stop so that a write that fails is noticed while the plugin still
  // runs; only the rename is left for afterwards.
  auto active = shared::StageVersionPointer(dir, shared::kActiveVersionFile, target);
  if (!active) {
    // Both errors are kept in the chain: ErrUpgradePostponed tells the caller that nothing was
    // stopped, the other one says why the write failed.
    return base::Fail(
        base::WrapBoth(ErrUpgradePostponed, active.error(),
                       fmt::format("upgrade postponed: active version pointer not written: {}",
                                   active.error().Message())));
  }
  PreviousVersionCopy previous(logger, dir, plugin,
                               "active version metadata could not be copied before pointer update",
                               previous_action);
  // Leaving here commits neither staged pointer, so a plugin that refuses to stop keeps the
  // version its pointers named.
  if (auto stopped = stop(); !stopped) return base::Fail(stopped.error());
  // Stopping, the runtime refuses every start: the target would be named without having taken
  // over, and the next agent would act on it whatever the catalog then says. The staged texts are
  // dropped: the next agent starts what ran, and its first check decides the change again.
  if (deferrals.stopping()) {
    logger.Debug("plugin version change left to the next agent", "plugin", plugin, "target_version",
                 target);
    return false;
  }
  // The previous pointer is renamed before the active one. Going from 1.0 to 1.1, a failure
  // between the two leaves both naming 1.0; in the reverse order the active pointer could name 1.1
  // while the previous one did not yet lead back to 1.0.
  previous.Commit();
  if (auto moved = active->Commit(); !moved) {
    return base::Fail(base::Wrap(moved.error(), "failed to write active version"));
  }
  return true;
}

base::Result<bool> switchToVersion(UpgradeDeferrals& deferrals, const std::string& plugin,
                                   const std::string& current, const std::string& target,
                                   const std::function<base::Result<>()>& stop,
                                   std::string_view previous_action) {
  auto moved = moveToVersion(deferrals, plugin, target, stop, previous_action);
  // An error and a false are both passed on without a start, since the target may start only once
  // the active pointer names it.
  if (!moved || !*moved) return moved;
  // An error comes back even when the fallback to the current version succeeded, because the
  // target asked for is not what runs.
  if (auto started = deferrals.startWithRollback(plugin, target, current); !started) {
    // A record left parked for this target must not have a sweep try it again in the same pass.
    deferrals.noteStartFailure(plugin, target, started.error());
    return base::Fail(started.error());
  }
  return true;
}

}  // namespace belmoric::plugin_manager
