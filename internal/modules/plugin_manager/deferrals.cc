/*
 * Parks plugin upgrades, delisted stops and conversions to on-demand that a busy workload blocks,
 * and applies them once nothing blocks them or their cap has run out. New records enter
 * deferrals_; sweepDeferrals copies that table and takes the copies through ReconcilePresence,
 * SweepRecord and applyDeferral. deferralsMu_ guards the shared tables but is released before bus
 * requests and file access, so a copy must still match the table by DeferralID before its record
 * is changed or removed. Records of an earlier run have to be restored before the first upgrade is
 * parked, and the unclaimed ones discarded after the catalog check.
 */
#include "internal/modules/plugin_manager/deferrals.h"

#include <algorithm>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/base/uuid.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_manager/autostart_sequence.h"
#include "internal/modules/plugin_manager/catalog_check.h"
#include "internal/modules/plugin_manager/installed_plugins.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "internal/modules/plugin_manager/parked_upgrade_file.h"
#include "internal/modules/plugin_manager/plugin_control.h"
#include "internal/modules/plugin_manager/running_upgrade.h"
#include "internal/modules/plugin_manager/start_mode.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {

UpgradeDeferrals::UpgradeDeferrals(std::shared_ptr<core::MessageBus> bus, std::string plugin_dir,
                                   logging::Logger logger, DeferralHooks hooks)
    : bus_(std::move(bus)),
      plugin_dir_(std::move(plugin_dir)),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)) {}

WallTime UpgradeDeferrals::currentTime() const {
  // The wall_clock hook has to be set: unlike newDeferralID it has no fallback.
  return hooks_.wall_clock->Now();
}

std::string UpgradeDeferrals::nextDeferralID() const {
  return hooks_.newDeferralID ? hooks_.newDeferralID() : base::NewRandomUUID();
}

// There are three outcomes to tell apart: an error when safety could not be established, an empty
// optional when nothing blocks, and a blocker. Callers must test the result before the optional
// inside it.
base::Result<std::optional<restartBlocker>> UpgradeDeferrals::EvaluateBlocker(
    const std::string& plugin, const std::optional<std::string>& stopped_version) const {
  return evaluateRestartBlocker(bus_.get(), plugin_dir_, plugin, logger_, stopped_version);
}

std::optional<std::string> UpgradeDeferrals::RunningVersion(const std::string& plugin) const {
  return getRunningPluginVersion(*bus_, plugin, logger_);
}

bool UpgradeDeferrals::PluginRunning(const std::string& plugin) const {
  return isPluginRunning(bus_.get(), plugin);
}

// Returns true when the upgrade was parked, even if it was then applied right here, and false when
// nothing blocks and the caller may go on with the restart itself. An error means neither: no
// record was made or changed.
base::Result<bool> UpgradeDeferrals::maybeDeferUpgrade(const std::string& plugin,
                                                       const std::string& running_version,
                                                       const std::string& target_version) {
  auto blocker = EvaluateBlocker(plugin);
  if (!blocker) {
    return base::Fail(base::Wrapf(blocker.error(), "evaluate restart safety for {}", plugin));
  }
  if (!*blocker) {
    // A record left from an earlier block is moved to the new target first, so a sweep that runs
    // meanwhile does not apply the older version.
    MoveRecordToTarget(plugin, target_version);
    return false;
  }
  pendingDeferral record =
      upsertUpgradeDeferral(plugin, running_version, target_version, **blocker);
  pushPendingStatus(record);
  logger_.Info("plugin restart deferred by busy workload", "plugin", plugin, "target_version",
               target_version, "blocking_plugin", (*blocker)->Plugin, "workload_class",
               (*blocker)->Class, "detail", (*blocker)->Detail, "deadline",
               deadlineLogValue(record));
  // The workload may have finished between the first evaluation and the parking. Asking again
  // applies the change now instead of leaving it to the next sweep; an error here is ignored,
  // since the record is parked already.
  if (auto again = EvaluateBlocker(plugin); again && !*again) applyDeferral(record);
  return true;
}

void UpgradeDeferrals::MoveRecordToTarget(const std::string& plugin,
                                          const std::string& target_version) {
  {
    base::MutexLock lock(deferralsMu_);
    auto found = deferrals_.find(plugin);
    // No record is created here, and one that already names this target keeps its ID and its start
    // failure.
    if (found == deferrals_.end() || found->second.TargetVersion == target_version) return;
    found->second.TargetVersion = target_version;
    RenewLocked(found->second);
  }
  SyncParkedUpgradeFile(plugin);
}

// Must be called with deferralsMu_ held. Copies taken before this stop matching the table, so a
// sweep still working on the old intent can neither apply nor clear the record. The start failure
// belonged to the old intent and would otherwise hold back the new one.
void UpgradeDeferrals::RenewLocked(pendingDeferral& record) const {
  record.DeferralID = nextDeferralID();
  record.StartFailure.clear();
}

// Carries the identity and the first block of an upgrade parked by an earlier run into its new
// record, so a restart does not begin the cap afresh. Blocked at 10:00 with a cap of 60 minutes
// and parked again after a restart at 10:40, the upgrade is still due at 11:00. The caller holds
// the lock and has already set both versions, as they decide whether the two records are the same
// upgrade.
void UpgradeDeferrals::AdoptRestoredLocked(pendingDeferral& record) {
  auto restored = restored_.find(record.Plugin);
  if (restored == restored_.end()) return;
  // A copy, because the erase below destroys the entry.
  const pendingDeferral earlier = restored->second;
  // Superseded either way: a record of another upgrade replaces the earlier one's file.
  restored_.erase(restored);
  if (earlier.TargetVersion != record.TargetVersion ||
      earlier.RunningVersion != record.RunningVersion) {
    return;
  }
  record.DeferralID = earlier.DeferralID;
  record.Class = earlier.Class;
  record.boundedCap = earlier.boundedCap;
  if (earlier.BoundedAt) {
    // A first block later than now was counted on a clock that has stepped back since: the cap
    // counts from now at the latest, never from a moment still to come.
    record.BoundedAt = std::min(*earlier.BoundedAt, currentTime());
    // Computed again from the cap rather than copied, so it agrees with a first block that was
    // just pulled back to now.
    record.Deadline = deadlineAfter(*record.BoundedAt, record.boundedCap);
  }
}

// Finds or creates the plugin's record. The reference points into deferrals_ and may be used only
// while the lock is held. A created record has nothing but its plugin name set, so the caller must
// renew it to give it an ID.
std::pair<pendingDeferral&, bool> UpgradeDeferrals::RecordLocked(const std::string& plugin) {
  auto [found, created] = deferrals_.try_emplace(plugin);
  if (created) found->second.Plugin = plugin;
  return {found->second, created};
}

pendingDeferral UpgradeDeferrals::upsertUpgradeDeferral(const std::string& plugin,
                                                        const std::string& running_version,
                                                        const std::string& target_version,
                                                        const restartBlocker& blocker) {
  pendingDeferral copy;
  {
    base::MutexLock lock(deferralsMu_);
    auto [record, created] = RecordLocked(plugin);
    // Parking the same target again keeps the ID, so copies already handed out stay valid while
    // the workload goes on blocking.
    if (created || record.TargetVersion != target_version) RenewLocked(record);
    record.TargetVersion = target_version;
    // The first version noted stands. If 1.0 runs with 1.1 parked and the target then moves to
    // 1.2, the version to fall back to is still 1.0.
    if (record.RunningVersion.empty()) record.RunningVersion = running_version;
    // The order matters: both versions must be set before this compares them, the fresh ID must
    // exist already so the restored one replaces it, and the blocker refresh must follow so it
    // sees the restored class, cap and first block.
    if (created) AdoptRestoredLocked(record);
    refreshDeferralBlockerLocked(record, blocker);
    // A clear still owed for an earlier record would wipe the new status at the next sweep.
    pendingStatusClears_.erase(plugin);
    copy = record;
  }
  SyncParkedUpgradeFile(plugin);
  return copy;
}

void UpgradeDeferrals::deferDelistedStopWithBlocker(const std::string& plugin,
                                                    const restartBlocker& blocker) {
  pendingDeferral copy;
  {
    base::MutexLock lock(deferralsMu_);
    auto [record, created] = RecordLocked(plugin);
    // An upgrade record that turns into a stop is a new intent and gets a new ID, while a repeated
    // stop request keeps the one it has.
    if (created || !record.RemovalRequested) RenewLocked(record);
    record.RemovalRequested = true;
    refreshDeferralBlockerLocked(record, blocker);
    pendingStatusClears_.erase(plugin);
    copy = record;
  }
  // Records that ask for removal have no file, so this removes one that an earlier upgrade of the
  // plugin left on disk.
  SyncParkedUpgradeFile(plugin);
  pushPendingStatus(copy);
  logger_.Info("delisted plugin stop deferred by busy workload", "plugin", plugin,
               "blocking_plugin", blocker.Plugin, "workload_class", blocker.Class, "detail",
               blocker.Detail, "deadline", deadlineLogValue(copy));
}

// Parks a conversion to on-demand, with or without a blocker. The status is not pushed to the
// runtime here, unlike for a delisted stop; the caller gets the copy to do so.
pendingDeferral UpgradeDeferrals::upsertNonResidentDeferral(
    const std::string& plugin, const std::string& running_version,
    const std::string& target_version, const std::optional<restartBlocker>& blocker) {
  pendingDeferral copy;
  {
    base::MutexLock lock(deferralsMu_);
    auto [record, created] = RecordLocked(plugin);
    if (created || !record.RemovalRequested || record.TargetVersion != target_version) {
      RenewLocked(record);
    }
    record.TargetVersion = target_version;
    record.RemovalRequested = true;
    if (record.RunningVersion.empty()) record.RunningVersion = running_version;
    if (blocker) {
      refreshDeferralBlockerLocked(record, *blocker);
    } else {
      // Only the description of the block is reset. BoundedAt and Deadline stay, so a workload
      // that blocks again later is still counted from the first block and does not win a fresh
      // cap.
      record.BlockingPlugin.clear();
      record.Class.clear();
      record.Detail.clear();
      record.UncappedBlocked = false;
    }
    pendingStatusClears_.erase(plugin);
    copy = record;
  }
  SyncParkedUpgradeFile(plugin);
  return copy;
}

// Records who blocks now and works out the deadline; the caller holds the lock. Within one class
// the cap can shrink but not grow, while a change of class brings its own cap, and the count
// starts at the first capped block throughout. First blocked at 10:00 with a cap of 60 minutes,
// the record is due at 11:00; the same class with 30 makes it 10:30, and with 60 again leaves it
// there; another class with 90 makes it 11:30.
void UpgradeDeferrals::refreshDeferralBlockerLocked(pendingDeferral& record,
                                                    const restartBlocker& blocker) {
  // Saved before the overwrite below, as the comparison further down needs the old class.
  const std::string previous_class = record.Class;
  record.Class = blocker.Class;
  record.Detail = blocker.Detail;
  record.BlockingPlugin = blocker.Plugin;
  record.UncappedBlocked = blocker.Uncapped;
  // The stored first block, cap and deadline are left alone and effectiveDeadline hides them
  // meanwhile. When a capped class blocks again, the time spent under the uncapped one counts
  // towards its cap.
  if (blocker.Uncapped) return;
  if (!record.BoundedAt) {
    record.BoundedAt = currentTime();
  } else if (previous_class == blocker.Class &&
             record.boundedCap > std::chrono::nanoseconds::zero() &&
             blocker.Cap >= record.boundedCap) {
    return;
  }
  record.boundedCap = blocker.Cap;
  record.Deadline = deadlineAfter(*record.BoundedAt, blocker.Cap);
}

pendingDeferral UpgradeDeferrals::refreshDeferralBlocker(const pendingDeferral& copy,
                                                         const restartBlocker& blocker) {
  pendingDeferral refreshed;
  {
    base::MutexLock lock(deferralsMu_);
    auto found = deferrals_.find(copy.Plugin);
    // The record was removed or renewed since the copy was taken. The caller's copy goes back
    // unchanged, and the ID check in applyDeferral keeps it from being acted on.
    if (found == deferrals_.end() || found->second.DeferralID != copy.DeferralID) return copy;
    refreshDeferralBlockerLocked(found->second, blocker);
    refreshed = found->second;
  }
  SyncParkedUpgradeFile(copy.Plugin);
  return refreshed;
}

// Settles what earlier attempts still owe, the status clears and then the record files, before it
// looks at the parked changes. It works on copies because the bus requests of each record must not
// run under the lock.
void UpgradeDeferrals::sweepDeferrals(const std::vector<std::string>& desired) {
  retryPendingStatusClears();
  // The names are collected first, as SyncParkedUpgradeFile takes the same mutex and changes
  // unfiled_ itself.
  std::vector<std::string> unfiled;
  {
    base::MutexLock lock(deferralsMu_);
    for (const auto& [plugin, text] : unfiled_)
      unfiled.push_back(plugin);
  }
  for (const auto& plugin : unfiled)
    SyncParkedUpgradeFile(plugin);
  std::vector<pendingDeferral> copies;
  {
    base::MutexLock lock(deferralsMu_);
    for (const auto& [plugin, record] : deferrals_)
      copies.push_back(record);
  }
  // The table is keyed by plugin name, so the copies are already in ascending name order.
  const std::set<std::string> listed(desired.begin(), desired.end());
  for (const auto& copy : copies) {
    // Checked between records, so a shutdown lets the record in hand finish and leaves the others
    // parked.
    if (stopping()) return;
    if (auto current = ReconcilePresence(copy, listed)) SweepRecord(*current);
  }
}

// Handles a plugin that is back in the desired list while its removal is parked. A plain stop is
// dropped, and a conversion becomes an ordinary upgrade unless its target is on-demand. Returns
// the record to go on sweeping, or nothing when none is left or another intent has replaced it.
std::optional<pendingDeferral> UpgradeDeferrals::ReconcilePresence(
    const pendingDeferral& copy, const std::set<std::string>& desired) {
  if (!copy.RemovalRequested || !desired.contains(copy.Plugin) ||
      targetIsOnDemand(plugin_dir_, copy)) {
    return copy;
  }
  if (copy.TargetVersion.empty()) {
    clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
    return std::nullopt;
  }
  pendingDeferral upgrade;
  {
    base::MutexLock lock(deferralsMu_);
    auto found = deferrals_.find(copy.Plugin);
    if (found == deferrals_.end() || found->second.DeferralID != copy.DeferralID) {
      return std::nullopt;
    }
    found->second.RemovalRequested = false;
    // From here on this is a different intent, so copies of the conversion must stop matching or
    // they could still stop the plugin for good.
    RenewLocked(found->second);
    upgrade = found->second;
  }
  // As a plain upgrade the record now qualifies for a file, which it did not have as a conversion.
  SyncParkedUpgradeFile(copy.Plugin);
  pushPendingStatus(upgrade);
  return upgrade;
}

// Decides what one record needs now: cleared because its goal is already reached, held, applied,
// or refreshed and left parked. It first looks at what runs, since the plugin may have stopped or
// changed version since the change was parked.
void UpgradeDeferrals::SweepRecord(const pendingDeferral& copy) {
  const std::optional<std::string> running = RunningVersion(copy.Plugin);
  // An upgrade or a conversion of a plugin that stopped by itself names its target only once the
  // plugin's running dependents are idle (or the cap has run out), as a stop of it would: until
  // then whatever starts the plugin starts the version that ran.
  std::optional<std::string> stopped_version;
  if (copy.RemovalRequested && copy.TargetVersion.empty()) {
    // A missing version alone does not count as stopped; the running check has to agree before the
    // record is given up.
    if (!running && !PluginRunning(copy.Plugin)) {
      if (hooks_.forgetDelisted) hooks_.forgetDelisted(copy.Plugin);
      clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
      return;
    }
  } else if (copy.RemovalRequested) {
    if (!running && !PluginRunning(copy.Plugin)) stopped_version = copy.RunningVersion;
  } else if (!copy.TargetVersion.empty()) {
    // Something else has already started the target, so nothing is left to apply.
    if (running == copy.TargetVersion) {
      clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
      return;
    }
    // Trying again would stop the healthy old version for the same failure on every sweep.
    if (!copy.StartFailure.empty()) {
      logger_.Debug("parked upgrade held until the next reconcile pass", "plugin", copy.Plugin,
                    "target_version", copy.TargetVersion, "start_failure", copy.StartFailure);
      return;
    }
    // Whether or not the runtime has a restart of it scheduled: that restart brings back the
    // version "active.version" names, the one that ran, and one that comes due after the target
    // has started finds it running and is skipped. Waiting for it instead would hold the upgrade
    // for as long as a crash loop's back-off, past any cap, when the target may be the mend.
    if (!running && !PluginRunning(copy.Plugin)) stopped_version = copy.RunningVersion;
  }
  auto blocker = EvaluateBlocker(copy.Plugin, stopped_version);
  // Without a verdict nothing is applied, not even a record whose cap has run out, because the
  // deadline is looked at only after a successful evaluation.
  if (!blocker) {
    logging::LogDegradation(logger_, "deferred restart safety could not be reevaluated",
                            "the running plugin dependency graph is invalid or unreadable",
                            "the lifecycle change remains parked until safety can be established",
                            "deferred restart dependency failure details", blocker.error(),
                            "plugin", copy.Plugin);
    pushPendingStatus(copy);
    return;
  }
  if (!*blocker) {
    applyDeferral(copy);
    return;
  }
  // Refreshed before the deadline is read, so a cap shortened since the last sweep takes effect in
  // this one.
  pendingDeferral refreshed = refreshDeferralBlocker(copy, **blocker);
  pushPendingStatus(refreshed);
  auto deadline = effectiveDeadline(refreshed);
  // Reaching the deadline exactly is enough. While an uncapped class blocks there is no deadline,
  // so the record waits however long that takes.
  if (deadline && currentTime() >= *deadline) {
    logger_.Info("deferral cap expired, force-applying", "plugin", refreshed.Plugin, "reason",
                 reason(refreshed));
    applyDeferral(refreshed);
  }
}

// Carries out a parked change without asking about blockers; the caller has settled that or has
// decided to override them. The lock is not held during the stop and the start, so the ID is
// compared here and again at each clear: a record renewed in the meantime stays parked for its new
// intent.
void UpgradeDeferrals::applyDeferral(const pendingDeferral& copy) {
  if (!deferralMatches(copy.Plugin, copy.DeferralID)) return;
  const std::optional<std::string> running = RunningVersion(copy.Plugin);
  if (!copy.RemovalRequested && !copy.TargetVersion.empty() && running == copy.TargetVersion) {
    clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
    return;
  }
  // Taken once, before any stop. It tells stop() whether a request is needed and, further down,
  // whether this call was the one that stopped the plugin.
  const bool runs = running || PluginRunning(copy.Plugin);
  // False while the plugin still runs after a stop that was not confirmed: the record stays.
  const auto stop = [&]() -> bool {
    if (!runs) return true;
    auto stopped = stopPlugin(*bus_, copy.Plugin, logger_);
    if (stopped) return true;
    logging::LogDegradation(logger_, "deferred restart stop outcome unconfirmed",
                            "the plugin stop request did not return a confirmed result",
                            "the deferral remains parked and runtime observation will reconcile it",
                            "deferred stop failure details", stopped.error(), "plugin",
                            copy.Plugin);
    // An unconfirmed stop still counts when the plugin is no longer seen running.
    return !PluginRunning(copy.Plugin);
  };
  if (copy.RemovalRequested && copy.TargetVersion.empty()) {
    // Even a confirmed stop is checked against what runs. If the plugin is still up, the record
    // stays and the next sweep tries again.
    if (!stop() || PluginRunning(copy.Plugin)) return;
    logger_.Info("stopped delisted autostart plugin", "plugin", copy.Plugin, "apply", "deferred");
    if (hooks_.forgetDelisted) hooks_.forgetDelisted(copy.Plugin);
    clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
    return;
  }
  // Set when the stop failed. That has been logged by stop() already, so the error report below
  // leaves it out.
  bool still_running = false;
  const auto confirmed_stop = [&]() -> base::Result<> {
    if (stop()) return {};
    still_running = true;
    return base::Fail(base::Error("deferred restart stop outcome unconfirmed"));
  };
  // A conversion to on-demand ends with the plugin stopped and its target named, to start on a
  // command; an upgrade with its target started.
  const base::Result<bool> changed =
      copy.RemovalRequested
          ? moveToVersion(*this, copy.Plugin, copy.TargetVersion, confirmed_stop,
                          "conversion continues; rollback metadata may be unavailable")
          : switchToVersion(*this, copy.Plugin, copy.RunningVersion, copy.TargetVersion,
                            confirmed_stop,
                            "deferral continues; rollback metadata may be unavailable");
  // A pointer that cannot be written stops nothing: told once, not as an ERROR at every sweep for
  // as long as the disk stays full.
  const base::Result<> noted =
      notePostponement(copy.Plugin, copy.TargetVersion,
                       changed ? base::Result<>() : base::Result<>(base::Fail(changed.error())));
  // notePostponement turns a postponed upgrade into success, so what arrives here is another kind
  // of failure.
  if (!noted && !still_running) {
    logger_.Error("deferred upgrade apply failed", "plugin", copy.Plugin, "target_version",
                  copy.TargetVersion, "reason", reason(copy), "error", noted.error());
  }
  // On an error and on a false result alike the record stays parked.
  if (!changed || !*changed) return;
  if (copy.RemovalRequested) {
    if (PluginRunning(copy.Plugin)) return;
    // The stop is logged only if the plugin ran when this call began; one that had already stopped
    // by itself is forgotten and cleared without it.
    if (runs) {
      logger_.Info("stopped delisted autostart plugin", "plugin", copy.Plugin, "apply", "deferred");
    }
    if (hooks_.forgetDelisted) hooks_.forgetDelisted(copy.Plugin);
    clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
    return;
  }
  // The record goes only once the target is seen running; until then it stays for a later sweep.
  if (RunningVersion(copy.Plugin) == copy.TargetVersion) {
    logger_.Info("plugin upgraded", "plugin", copy.Plugin, "old_version", copy.RunningVersion,
                 "new_version", copy.TargetVersion, "apply", "deferred");
    clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
  }
}

// Sorts the outcome of an attempt: a postponement is logged here and returned as success, and
// anything else is handed back unchanged for the caller to report. Texts A, A, B in a row give a
// warning, a debug line and a warning.
base::Result<> UpgradeDeferrals::notePostponement(const std::string& plugin,
                                                  const std::string& target,
                                                  const base::Result<>& upgraded) {
  const bool postponed = !upgraded && base::Is(upgraded.error(), ErrUpgradePostponed);
  bool changed = false;
  {
    base::MutexLock lock(deferralsMu_);
    if (!postponed) {
      // Any other outcome ends the series, so a later postponement is warned about again even with
      // the same text.
      postponements_.erase(plugin);
      return upgraded;
    }
    auto [noted, added] = postponements_.try_emplace(plugin, upgraded.error().Message());
    // try_emplace leaves an existing text in place, so the comparison still sees the previous one;
    // it has to come before the assignment below.
    changed = added || noted->second != upgraded.error().Message();
    noted->second = upgraded.error().Message();
  }
  if (changed) {
    logger_.Warn("plugin upgrade postponed", "reason",
                 "the new active version pointer could not be written before the stop", "action",
                 "the running version keeps running; the upgrade is tried again at every check, "
                 "and a parked one at every sweep",
                 "plugin", plugin, "target_version", target, "error", upgraded.error());
  } else {
    logger_.Debug("plugin upgrade still postponed", "plugin", plugin, "target_version", target);
  }
  return {};
}

void UpgradeDeferrals::dropParkedUpgrade(const pendingDeferral& copy, std::string_view reason) {
  // clearDeferralIfMatch makes the same check but does not report its result; asking first keeps a
  // stale copy from logging a drop.
  if (!deferralMatches(copy.Plugin, copy.DeferralID)) return;
  clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
  logger_.Info("parked upgrade dropped", "plugin", copy.Plugin, "target_version",
               copy.TargetVersion, "running_version", copy.RunningVersion, "reason", reason);
}

// Loads the records an earlier run left beside the plugins. They go to restored_ and not to
// deferrals_, so no sweep acts on them; AdoptRestoredLocked takes one over when the same upgrade
// is parked again. It has to run before that, or the cap would start from zero.
void UpgradeDeferrals::restoreParkedUpgrades() {
  auto installed = listInstalledPlugins(plugin_dir_);
  if (!installed) {
    // A store that is not there yet holds nothing parked.
    if (!base::Is(installed.error(), base::ErrNotExist)) {
      logger_.Warn("parked upgrade records not read", "reason",
                   "the plugin store could not be listed at start", "action",
                   "upgrades parked by the earlier run are decided again by the catalog check",
                   "plugin_dir", plugin_dir_, "error", installed.error());
    }
    return;
  }
  std::map<std::string, std::pair<pendingDeferral, std::string>> found;
  for (const std::string& plugin : *installed) {
    if (!checkPluginName(plugin)) continue;
    auto text = readParkedUpgrade(base::PathJoin(plugin_dir_, plugin));
    // An empty text means the plugin has no record. It passes as a blank one here, so it is not
    // reported as damaged, and is left out further down.
    auto record = text ? (text->empty() ? base::Result<pendingDeferral>(pendingDeferral{})
                                        : decodeParkedUpgrade(plugin, *text))
                       : base::Result<pendingDeferral>(base::Fail(text.error()));
    if (!record) {
      logger_.Warn("parked upgrade record ignored", "reason",
                   "the record beside the plugin's version pointers is not one this agent wrote",
                   "action", "nothing acts on it; the next catalog check decides the upgrade",
                   "plugin", plugin, "error", record.error());
      continue;
    }
    if (!text->empty()) found.emplace(plugin, std::make_pair(std::move(*record), *text));
  }
  // The reading and decoding above need no lock; it is taken just to fill the shared tables.
  // filedText_ gets the text as read, which lets the next sync see what is on disk.
  base::MutexLock lock(deferralsMu_);
  for (auto& [plugin, restored] : found) {
    restored_[plugin] = std::move(restored.first);
    filedText_[plugin] = std::move(restored.second);
  }
}

// Gives up the restored records that were not taken over, so it belongs after the catalog check
// has had its chance to park them again. A plugin with a record in deferrals_ is not reported, as
// parking it has already dealt with the file.
void UpgradeDeferrals::discardRestoredParkedUpgrades() {
  std::vector<pendingDeferral> dropped;
  {
    base::MutexLock lock(deferralsMu_);
    for (const auto& [plugin, record] : restored_) {
      auto parked = deferrals_.find(plugin);
      if (parked == deferrals_.end()) dropped.push_back(record);
    }
    // Emptied so that a record created later cannot inherit a first block from before the restart.
    restored_.clear();
  }
  for (const pendingDeferral& record : dropped) {
    // With no record in deferrals_ the wanted text is empty, so this removes the file.
    SyncParkedUpgradeFile(record.Plugin);
    logger_.Info("parked upgrade of an earlier run dropped", "plugin", record.Plugin,
                 "target_version", record.TargetVersion, "running_version", record.RunningVersion,
                 "reason", "the catalog check after the restart did not park this upgrade again");
  }
}

// Brings the plugin's file in line with the table, whichever change led here. Only an upgrade with
// a target has a file; empty text stands for none. The mutex is taken inside, so callers must have
// released it.
void UpgradeDeferrals::SyncParkedUpgradeFile(const std::string& plugin) {
  std::string text;
  {
    base::MutexLock lock(deferralsMu_);
    auto found = deferrals_.find(plugin);
    if (found != deferrals_.end() && !found->second.RemovalRequested &&
        !found->second.TargetVersion.empty()) {
      auto encoded = encodeParkedUpgrade(found->second);
      if (encoded) text = std::move(*encoded);
    }
    auto on_disk = filedText_.find(plugin);
    // No known file matches an empty text; otherwise the two texts must be equal. A match also
    // cancels an owed retry: if writing B failed while A is on disk and the record returns to A,
    // nothing is left to do.
    if (on_disk == filedText_.end() ? text.empty() : on_disk->second == text) {
      unfiled_.erase(plugin);
      return;
    }
  }
  const std::string dir = base::PathJoin(plugin_dir_, plugin);
  auto synced = text.empty() ? removeParkedUpgrade(dir) : writeParkedUpgrade(dir, text);
  bool already_told = false;
  {
    base::MutexLock lock(deferralsMu_);
    // filedText_ changes only after success, so after a failure the next sync still sees a
    // difference and tries again.
    if (synced) {
      if (text.empty()) {
        filedText_.erase(plugin);
      } else {
        filedText_[plugin] = text;
      }
      unfiled_.erase(plugin);
    } else {
      // Tried again at every sweep until it goes through; told once for each text.
      auto [failed, added] = unfiled_.try_emplace(plugin, text);
      // The entry still holds the text that failed before, so this has to be read before the new
      // text replaces it.
      already_told = !added && failed->second == text;
      failed->second = text;
    }
  }
  if (synced) return;
  if (already_told) {
    logger_.Debug("parked upgrade record still not updated", "plugin", plugin, "error",
                  synced.error());
    return;
  }
  logging::LogDegradation(logger_, "parked upgrade record not updated",
                          "the record beside the plugin's version pointers could not be written",
                          "the upgrade is decided in memory and the record is written again at "
                          "every sweep; after a restart the catalog check decides it again",
                          "parked upgrade record failure details", synced.error(), "plugin",
                          plugin);
}

// The callback notes a debt: the pointer should name the previous version but may still name the
// failed target. repairRolledBackPointers settles it later. The callback locks deferralsMu_, so
// this must not be called with the mutex held.
base::Result<> UpgradeDeferrals::startWithRollback(const std::string& plugin,
                                                   const std::string& target,
                                                   const std::string& previous) {
  return startVersionWithRollback(*bus_, plugin_dir_, plugin, target, previous, logger_,
                                  [&](const base::Error&) {
                                    base::MutexLock lock(deferralsMu_);
                                    owedPointers_[plugin] = {.version = previous, .failed = target};
                                  });
}

// Puts back version pointers that a rollback left owing. With 1.0 restored after 1.1 failed, a
// pointer that reads 1.1 is set to 1.0, while one that reads 1.2 is left alone and the debt is
// dropped.
void UpgradeDeferrals::repairRolledBackPointers() {
  std::map<std::string, OwedPointer> owed;
  {
    base::MutexLock lock(deferralsMu_);
    owed = owedPointers_;
  }
  for (const auto& [plugin, debt] : owed) {
    const std::optional<std::string> running = RunningVersion(plugin);
    // Another version runs: its start has named it.
    if (!running || *running == debt.version) {
      const std::string dir = base::PathJoin(plugin_dir_, plugin);
      auto pointer = shared::ReadVersionPointer(dir, shared::kActiveVersionFile);
      // A missing pointer passes and settles the debt below; a pointer that could not be read
      // keeps the debt for the next call.
      if (!pointer && !base::Is(pointer.error(), base::ErrNotExist)) {
        logger_.Debug("active version pointer not read for its repair", "plugin", plugin, "error",
                      pointer.error());
        continue;
      }
      // Only the failed target's name is put back: any other was written since by whatever moved
      // the plugin on (a later install, the recovery of a lost pointer at a start), and a plugin
      // whose pointer or directory has gone has nothing left to mend.
      if (pointer && *pointer == debt.failed) {
        if (auto written =
                shared::WriteVersionPointer(dir, shared::kActiveVersionFile, debt.version);
            !written) {
          logger_.Debug("active version pointer still not restored", "plugin", plugin, "version",
                        debt.version, "error", written.error());
          continue;
        }
        logger_.Info("active version pointer restored after rollback", "plugin", plugin, "version",
                     debt.version);
      }
    }
    base::MutexLock lock(deferralsMu_);
    // The files were handled without the lock, and a further rollback may have noted a new debt
    // meanwhile. Only the one settled here is removed.
    if (auto found = owedPointers_.find(plugin);
        found != owedPointers_.end() && found->second == debt) {
      owedPointers_.erase(found);
    }
  }
}

// Returns copies of the plain upgrades, without stops and conversions; they may be out of date
// once the lock is released, so changes must go through the methods that compare the ID.
std::vector<pendingDeferral> UpgradeDeferrals::parkedUpgrades() const {
  std::vector<pendingDeferral> upgrades;
  base::MutexLock lock(deferralsMu_);
  for (const auto& [plugin, record] : deferrals_) {
    if (!record.RemovalRequested && !record.TargetVersion.empty()) upgrades.push_back(record);
  }
  return upgrades;
}

std::optional<pendingDeferral> UpgradeDeferrals::parkedUpgradeOf(const std::string& plugin) const {
  auto record = deferralOf(plugin);
  if (!record || record->RemovalRequested || record->TargetVersion.empty()) return std::nullopt;
  return record;
}

// Holds back an upgrade whose target would not start. It does nothing if the record has gone, has
// become a removal or names another target by now, since the failure says nothing about those.
void UpgradeDeferrals::noteStartFailure(const std::string& plugin,
                                        const std::string& target_version,
                                        const base::Error& error) {
  {
    base::MutexLock lock(deferralsMu_);
    auto found = deferrals_.find(plugin);
    if (found == deferrals_.end() || found->second.RemovalRequested ||
        found->second.TargetVersion != target_version) {
      return;
    }
    // The message doubles as the flag SweepRecord tests for. The ID stays, because the intent has
    // not changed.
    found->second.StartFailure = error.Message();
  }
  logger_.Info("parked upgrade waits for the next reconcile pass", "plugin", plugin,
               "target_version", target_version, "reason",
               "the target version failed to start and the running version was restored");
}

// Releases the upgrades held after a failed start, so the next sweep evaluates them again. The
// records are otherwise untouched, deadline and ID included.
void UpgradeDeferrals::clearStartFailures() {
  base::MutexLock lock(deferralsMu_);
  for (auto& [plugin, record] : deferrals_)
    record.StartFailure.clear();
}

// The answer holds only for the moment of the call, as the lock is released on return; what
// follows has to check again before it changes the record.
bool UpgradeDeferrals::deferralMatches(const std::string& plugin,
                                       const std::string& deferral_id) const {
  base::MutexLock lock(deferralsMu_);
  auto found = deferrals_.find(plugin);
  return found != deferrals_.end() && found->second.DeferralID == deferral_id;
}

void UpgradeDeferrals::clearDeferralIfMatch(const std::string& plugin,
                                            const std::string& deferral_id) {
  {
    base::MutexLock lock(deferralsMu_);
    auto found = deferrals_.find(plugin);
    if (found == deferrals_.end() || found->second.DeferralID != deferral_id) return;
    deferrals_.erase(found);
    // Noted under the same lock as the erase, so hasDeferrals does not turn false while the
    // runtime still shows the old status.
    pendingStatusClears_.insert(plugin);
  }
  SyncParkedUpgradeFile(plugin);
  tryClearPendingStatus(plugin);
}

std::optional<pendingDeferral> UpgradeDeferrals::deferralOf(const std::string& plugin) const {
  base::MutexLock lock(deferralsMu_);
  auto found = deferrals_.find(plugin);
  if (found == deferrals_.end()) return std::nullopt;
  return found->second;
}

// Owed status clears and record files count too, so a caller that sweeps while this is true goes
// on until they have gone through, even with no change parked.
bool UpgradeDeferrals::hasDeferrals() const {
  base::MutexLock lock(deferralsMu_);
  return !deferrals_.empty() || !pendingStatusClears_.empty() || !unfiled_.empty();
}

// A failed push is logged and not kept as owed, because SweepRecord sends the status again at each
// sweep that finds the change still blocked.
void UpgradeDeferrals::pushPendingStatus(const pendingDeferral& copy) {
  auto payload = encodePendingStatus(copy);
  if (!payload) return;
  core::RpcReply reply =
      bus_->Request(std::string(core::kPluginControlExchange), "set_pending_upgrade",
                    std::string(kRequestSource), {}, *payload, kRuntimeQueryTimeout);
  if (!reply.ok()) {
    logger_.Debug("pending upgrade status push failed", "plugin", copy.Plugin, "error",
                  *reply.error);
  }
}

void UpgradeDeferrals::tryClearPendingStatus(const std::string& plugin) {
  core::RpcReply reply =
      bus_->Request(std::string(core::kPluginControlExchange), "clear_pending_upgrade",
                    std::string(kRequestSource), {}, plugin, kRuntimeQueryTimeout);
  if (!reply.ok()) {
    logger_.Debug("pending upgrade status clear failed", "plugin", plugin, "error", *reply.error);
    // The plugin stays in pendingStatusClears_, and the next sweep asks again.
    return;
  }
  base::MutexLock lock(deferralsMu_);
  pendingStatusClears_.erase(plugin);
}

void UpgradeDeferrals::retryPendingStatusClears() {
  // Copied first, because tryClearPendingStatus locks the same mutex and erases from the set while
  // this loop runs.
  std::vector<std::string> owed;
  {
    base::MutexLock lock(deferralsMu_);
    owed.assign(pendingStatusClears_.begin(), pendingStatusClears_.end());
  }
  for (const auto& plugin : owed)
    tryClearPendingStatus(plugin);
}

}  // namespace belmoric::plugin_manager
