#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_manager/deferral_record.h"
#include "internal/modules/plugin_manager/restart_blocker.h"

namespace belmoric::plugin_manager {

// What the deferral logic takes from its surroundings; every member may be left unset.
struct DeferralHooks {
  // The wall clock of deadlines; it outlives the deferral logic.
  const base::Clock* wall_clock = &base::SystemClock();
  // Deferral ids; a random (version 4) UUID in lower case when unset.
  std::function<std::string()> newDeferralID;
  // Drops a plugin from the autostart members seen once its parked removal has stopped it.
  std::function<void(const std::string&)> forgetDelisted;
  // The manager's work: once it has ended, a sweep carries out no further record and nothing
  // is started after a stop.
  base::Context work = base::Context::Background();
};

// The parked lifecycle changes of the plugin manager: at most one per plugin, each stopping a
// running plugin only once no busy workload of it or of a running dependent would be cut short,
// or once the blocking class's cap has run out. The plugin runtime is told of every parked change
// ("set_pending_upgrade") and of every one dropped ("clear_pending_upgrade", owed until it
// succeeds).
//
// While an upgrade or a conversion to on-demand is parked, "active.version" keeps naming the
// version that runs, so that whatever starts the plugin meanwhile (a restart after a crash, the
// next agent) starts that version; the pointer moves to the target only when the change is carried
// out. A parked upgrade itself is kept on disk beside the pointer (parked_upgrade_file.h): the next
// agent takes it up only once a catalog check asks for the same upgrade again, and drops it
// otherwise. A parked conversion is not: the next agent's check finds the resident version
// running and decides the conversion again.
//
// Every writer, the sweep and applyDeferral run under the manager's reconcile lock, taken by the
// caller before the tables' own lock; hasDeferrals may be asked at any time. Records leave the
// tables only as copies, and a change is made to a stored record only while it still carries the
// copy's id. No request and no log record is made with the tables' lock held.
class UpgradeDeferrals {
 public:
  // `bus` must not be null: every operation asks the plugin runtime.
  UpgradeDeferrals(std::shared_ptr<core::MessageBus> bus, std::string plugin_dir,
                   logging::Logger logger, DeferralHooks hooks = {});

  WallTime currentTime() const;
  std::string nextDeferralID() const;

  // Parks the upgrade of a running plugin when a busy workload blocks its restart; the pointers
  // stay as they are. True when parked (also when the blocker has gone by the re-check and the
  // upgrade was carried out at once); false to let the caller upgrade directly. A record left from
  // an earlier target is moved to this target first, so that the sweep after a direct upgrade
  // finds the target running instead of restoring the older one.
  base::Result<bool> maybeDeferUpgrade(const std::string& plugin,
                                       const std::string& running_version,
                                       const std::string& target_version);
  pendingDeferral upsertUpgradeDeferral(const std::string& plugin,
                                        const std::string& running_version,
                                        const std::string& target_version,
                                        const restartBlocker& blocker);
  // Parks the stop of a running plugin that has left the autostart list.
  void deferDelistedStopWithBlocker(const std::string& plugin, const restartBlocker& blocker);
  // Parks the stop of a running plugin whose target is on-demand; without a blocker the
  // record only forgets its former one.
  pendingDeferral upsertNonResidentDeferral(const std::string& plugin,
                                            const std::string& running_version,
                                            const std::string& target_version,
                                            const std::optional<restartBlocker>& blocker);
  // The stored record refreshed with `blocker`, or `copy` unchanged when its intent has changed.
  pendingDeferral refreshDeferralBlocker(const pendingDeferral& copy,
                                         const restartBlocker& blocker);

  // Drops a parked upgrade whose target the catalog no longer offers: the runtime is told, and one
  // INFO says why (`reason`).
  void dropParkedUpgrade(const pendingDeferral& copy, std::string_view reason);

  // Reads the parked upgrades an earlier agent left on disk. None is carried out, shown or
  // counted as parked: a catalog check that parks the same upgrade again takes its id and the
  // start of its deadline, and discardRestoredParkedUpgrades drops the rest.
  void restoreParkedUpgrades();
  // After a catalog check: forgets the restored records no check took up, and removes their files.
  void discardRestoredParkedUpgrades();

  // Starts `target` in place of the stopped `previous` and falls back to `previous` when it does
  // not start (startVersionWithRollback); a pointer the fall-back could not put back is owed and
  // written again by repairRolledBackPointers.
  base::Result<> startWithRollback(const std::string& plugin, const std::string& target,
                                   const std::string& previous);
  // Puts "active.version" back on the version a rollback restored, for every plugin whose pointer
  // could not be written then, that runs that version (or none) now, and whose pointer still
  // names the target that failed; any other pointer ends what is owed.
  void repairRolledBackPointers();
  // Copies of the parked upgrades (records with a target that do not stop the plugin).
  std::vector<pendingDeferral> parkedUpgrades() const;
  // The parked upgrade of `plugin`, if there is one.
  std::optional<pendingDeferral> parkedUpgradeOf(const std::string& plugin) const;

  // Re-examines every record, in plugin-name order, against the effective roster `desired`, after
  // the runtime's clears and the parked-upgrade files still owed.
  void sweepDeferrals(const std::vector<std::string>& desired);
  // Carries out a record now, whatever blocks it, also one whose target failed to start.
  void applyDeferral(const pendingDeferral& copy);

  // The answer for an upgrade of `plugin` to `target` that ended with `upgraded`, directly or from
  // a parked record: a postponed one (ErrUpgradePostponed) is told at WARN only when its cause
  // differs from the one told last for the plugin, else at DEBUG, and is no failure; any other
  // outcome is returned as it is and forgets the cause told.
  base::Result<> notePostponement(const std::string& plugin, const std::string& target,
                                  const base::Result<>& upgraded);

  // Marks the parked upgrade of `plugin` to `target_version`, if there is one, as held after its
  // target failed to start with `error`.
  void noteStartFailure(const std::string& plugin, const std::string& target_version,
                        const base::Error& error);
  // A new reconcile pass: every held upgrade may be tried again.
  void clearStartFailures();

  bool deferralMatches(const std::string& plugin, const std::string& deferral_id) const;
  void clearDeferralIfMatch(const std::string& plugin, const std::string& deferral_id);
  std::optional<pendingDeferral> deferralOf(const std::string& plugin) const;
  // Whether a sweep has anything to do: a parked record, or a clear or a file still owed.
  bool hasDeferrals() const;

  void pushPendingStatus(const pendingDeferral& copy);
  void tryClearPendingStatus(const std::string& plugin);
  void retryPendingStatusClears();

  // True once the manager's work has ended.
  bool stopping() const { return hooks_.work.IsDone(); }
  const std::string& pluginDir() const { return plugin_dir_; }
  core::MessageBus* bus() const { return bus_.get(); }
  const logging::Logger& logger() const { return logger_; }

 private:
  void refreshDeferralBlockerLocked(pendingDeferral& record, const restartBlocker& blocker)
      BELMORIC_REQUIRES(deferralsMu_);
  // The stored record of `plugin`, and whether it has just been made (without an id yet).
  std::pair<pendingDeferral&, bool> RecordLocked(const std::string& plugin)
      BELMORIC_REQUIRES(deferralsMu_);
  base::Result<std::optional<restartBlocker>> EvaluateBlocker(
      const std::string& plugin,
      const std::optional<std::string>& stopped_version = std::nullopt) const;
  std::optional<std::string> RunningVersion(const std::string& plugin) const;
  bool PluginRunning(const std::string& plugin) const;
  // Sweep step for one record; the presence check has already been made.
  void SweepRecord(const pendingDeferral& copy);
  // The presence check: the record to go on with, or none to skip it.
  std::optional<pendingDeferral> ReconcilePresence(const pendingDeferral& copy,
                                                   const std::set<std::string>& desired);
  void MoveRecordToTarget(const std::string& plugin, const std::string& target_version);
  // A new intent: a fresh id, and nothing of the former one's failure.
  void RenewLocked(pendingDeferral& record) const BELMORIC_REQUIRES(deferralsMu_);
  // Takes up a restored record of the same upgrade: its id and the start of its deadline.
  void AdoptRestoredLocked(pendingDeferral& record) BELMORIC_REQUIRES(deferralsMu_);
  // Brings the file of `plugin`'s parked upgrade in line with its record: written while an
  // upgrade is parked, removed once none is. Only what differs from the file is written; a failure
  // is told once for each text, tried again at every sweep, and costs only what the next agent
  // would know.
  void SyncParkedUpgradeFile(const std::string& plugin);

  const std::shared_ptr<core::MessageBus> bus_;
  const std::string plugin_dir_;
  const logging::Logger logger_;
  const DeferralHooks hooks_;

  mutable base::Mutex deferralsMu_;
  std::map<std::string, pendingDeferral> deferrals_ BELMORIC_GUARDED_BY(deferralsMu_);
  std::set<std::string> pendingStatusClears_ BELMORIC_GUARDED_BY(deferralsMu_);
  // Parked upgrades read from disk and not yet taken up.
  std::map<std::string, pendingDeferral> restored_ BELMORIC_GUARDED_BY(deferralsMu_);
  // The text of each plugin's parked-upgrade file as it is on disk, as far as this agent knows;
  // none for no file.
  std::map<std::string, std::string> filedText_ BELMORIC_GUARDED_BY(deferralsMu_);
  // The plugins whose file could not be brought in line with their record, each with the text
  // ("" for none) that failed and was told.
  std::map<std::string, std::string> unfiled_ BELMORIC_GUARDED_BY(deferralsMu_);
  // Per plugin, the cause of its postponed upgrade last told at WARN.
  std::map<std::string, std::string> postponements_ BELMORIC_GUARDED_BY(deferralsMu_);
  // What a rollback that could not write "active.version" owes it: the version to name, for as
  // long as it still names the target that failed.
  struct OwedPointer {
    std::string version;
    std::string failed;

    bool operator==(const OwedPointer&) const = default;
  };
  std::map<std::string, OwedPointer> owedPointers_ BELMORIC_GUARDED_BY(deferralsMu_);
};

}  // namespace belmoric::plugin_manager
