#include "internal/modules/plugin_manager/deferrals.h"

#include <algorithm>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/file_path.h"
#include "internal/base/uuid.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_manager/autostart_sequence.h"
#include "internal/modules/plugin_manager/catalog_check.h"
#include "internal/modules/plugin_manager/plugin_control.h"
#include "internal/modules/plugin_manager/start_mode.h"
#include "internal/modules/plugin_manager/version_staging.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {

UpgradeDeferrals::UpgradeDeferrals(std::shared_ptr<core::MessageBus> bus, std::string plugin_dir,
                                   logging::Logger logger, DeferralHooks hooks)
    : bus_(std::move(bus)),
      plugin_dir_(std::move(plugin_dir)),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)) {}

WallTime UpgradeDeferrals::currentTime() const {
  return hooks_.now ? hooks_.now() : base::SystemClock().Now();
}

std::string UpgradeDeferrals::nextDeferralID() const {
  return hooks_.newDeferralID ? hooks_.newDeferralID() : base::NewRandomUUID();
}

base::Result<std::optional<restartBlocker>> UpgradeDeferrals::EvaluateBlocker(
    const std::string& plugin) const {
  return evaluateRestartBlocker(bus_.get(), plugin_dir_, plugin, logger_);
}

std::optional<std::string> UpgradeDeferrals::RunningVersion(const std::string& plugin) const {
  return getRunningPluginVersion(*bus_, plugin, logger_);
}

bool UpgradeDeferrals::PluginRunning(const std::string& plugin) const {
  return isPluginRunning(bus_.get(), plugin);
}

base::Result<bool> UpgradeDeferrals::maybeDeferUpgrade(const std::string& plugin,
                                                       const std::string& running_version,
                                                       const std::string& target_version) {
  auto blocker = EvaluateBlocker(plugin);
  if (!blocker) {
    return base::Fail(base::Wrapf(blocker.error(), "evaluate restart safety for {}", plugin));
  }
  if (!*blocker) {
    MoveRecordToTarget(plugin, target_version);
    return false;
  }
  const std::string dir = base::PathJoin(plugin_dir_, plugin);
  auto existing = deferralOf(plugin);
  if (!existing || existing->TargetVersion.empty()) {
    preservePreviousVersion(logger_, dir, plugin,
                            "active version metadata could not be copied before pointer update",
                            "deferral continues; rollback metadata may be unavailable");
  }
  if (auto written = shared::WriteVersionPointer(dir, shared::kActiveVersionFile, target_version);
      !written) {
    return base::Fail(
        base::Wrap(written.error(), "failed to write active version for deferred upgrade"));
  }
  pendingDeferral record =
      upsertUpgradeDeferral(plugin, running_version, target_version, **blocker);
  pushPendingStatus(record);
  logger_.Info("plugin restart deferred by busy workload", "plugin", plugin, "target_version",
               target_version, "blocking_plugin", (*blocker)->Plugin, "workload_class",
               (*blocker)->Class, "detail", (*blocker)->Detail, "deadline",
               deadlineLogValue(record));
  if (auto again = EvaluateBlocker(plugin); again && !*again) applyDeferral(record);
  return true;
}

void UpgradeDeferrals::MoveRecordToTarget(const std::string& plugin,
                                          const std::string& target_version) {
  base::MutexLock lock(deferralsMu_);
  auto found = deferrals_.find(plugin);
  if (found == deferrals_.end() || found->second.TargetVersion == target_version) return;
  found->second.TargetVersion = target_version;
  RenewLocked(found->second);
}

void UpgradeDeferrals::RenewLocked(pendingDeferral& record) const {
  record.DeferralID = nextDeferralID();
  record.StartFailure.clear();
  record.Withdrawn = false;
}

std::pair<pendingDeferral&, bool> UpgradeDeferrals::RecordLocked(const std::string& plugin) {
  auto [found, created] = deferrals_.try_emplace(plugin);
  if (created) found->second.Plugin = plugin;
  return {found->second, created};
}

pendingDeferral UpgradeDeferrals::upsertUpgradeDeferral(const std::string& plugin,
                                                        const std::string& running_version,
                                                        const std::string& target_version,
                                                        const restartBlocker& blocker) {
  base::MutexLock lock(deferralsMu_);
  auto [record, created] = RecordLocked(plugin);
  if (created || record.TargetVersion != target_version) RenewLocked(record);
  record.TargetVersion = target_version;
  // The catalog asks for this target (again): nothing withdraws it any more.
  record.Withdrawn = false;
  if (record.RunningVersion.empty()) record.RunningVersion = running_version;
  refreshDeferralBlockerLocked(record, blocker);
  pendingStatusClears_.erase(plugin);
  return record;
}

void UpgradeDeferrals::deferDelistedStopWithBlocker(const std::string& plugin,
                                                    const restartBlocker& blocker) {
  pendingDeferral copy;
  {
    base::MutexLock lock(deferralsMu_);
    auto [record, created] = RecordLocked(plugin);
    if (created || !record.RemovalRequested) RenewLocked(record);
    record.RemovalRequested = true;
    refreshDeferralBlockerLocked(record, blocker);
    pendingStatusClears_.erase(plugin);
    copy = record;
  }
  pushPendingStatus(copy);
  logger_.Info("delisted plugin stop deferred by busy workload", "plugin", plugin,
               "blocking_plugin", blocker.Plugin, "workload_class", blocker.Class, "detail",
               blocker.Detail, "deadline", deadlineLogValue(copy));
}

pendingDeferral UpgradeDeferrals::upsertNonResidentDeferral(
    const std::string& plugin, const std::string& running_version,
    const std::string& target_version, const std::optional<restartBlocker>& blocker) {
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
    record.BlockingPlugin.clear();
    record.Class.clear();
    record.Detail.clear();
    record.UncappedBlocked = false;
  }
  pendingStatusClears_.erase(plugin);
  return record;
}

void UpgradeDeferrals::refreshDeferralBlockerLocked(pendingDeferral& record,
                                                    const restartBlocker& blocker) {
  const std::string previous_class = record.Class;
  record.Class = blocker.Class;
  record.Detail = blocker.Detail;
  record.BlockingPlugin = blocker.Plugin;
  record.UncappedBlocked = blocker.Uncapped;
  if (blocker.Uncapped) return;
  if (!record.BoundedAt) {
    record.BoundedAt = currentTime();
  } else if (previous_class == blocker.Class &&
             record.boundedCap > std::chrono::nanoseconds::zero() &&
             blocker.Cap >= record.boundedCap) {
    return;
  }
  record.boundedCap = blocker.Cap;
  record.Deadline = *record.BoundedAt + std::chrono::duration_cast<WallTime::duration>(blocker.Cap);
}

pendingDeferral UpgradeDeferrals::refreshDeferralBlocker(const pendingDeferral& copy,
                                                         const restartBlocker& blocker) {
  base::MutexLock lock(deferralsMu_);
  auto found = deferrals_.find(copy.Plugin);
  if (found == deferrals_.end() || found->second.DeferralID != copy.DeferralID) return copy;
  refreshDeferralBlockerLocked(found->second, blocker);
  return found->second;
}

void UpgradeDeferrals::sweepDeferrals(const std::vector<std::string>& desired) {
  retryPendingStatusClears();
  std::vector<pendingDeferral> copies;
  {
    base::MutexLock lock(deferralsMu_);
    for (const auto& [plugin, record] : deferrals_)
      copies.push_back(record);
  }
  // The table is keyed by plugin name, so the copies are already in ascending name order.
  const std::set<std::string> listed(desired.begin(), desired.end());
  for (const auto& copy : copies) {
    if (stopping()) return;
    if (auto current = ReconcilePresence(copy, listed)) SweepRecord(*current);
  }
}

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
    RenewLocked(found->second);
    upgrade = found->second;
  }
  pushPendingStatus(upgrade);
  return upgrade;
}

void UpgradeDeferrals::SweepRecord(const pendingDeferral& copy) {
  const std::optional<std::string> running = RunningVersion(copy.Plugin);
  if (copy.RemovalRequested) {
    if (!running && !PluginRunning(copy.Plugin)) {
      if (hooks_.forgetDelisted) hooks_.forgetDelisted(copy.Plugin);
      clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
      return;
    }
  } else if (!copy.TargetVersion.empty()) {
    if (running == copy.TargetVersion) {
      clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
      return;
    }
    if (copy.Withdrawn) {
      logger_.Debug("withdrawn parked upgrade waits to be dropped", "plugin", copy.Plugin,
                    "target_version", copy.TargetVersion);
      return;
    }
    // Trying again would stop the healthy old version for the same failure on every sweep.
    if (!copy.StartFailure.empty()) {
      logger_.Debug("parked upgrade held until the next reconcile pass", "plugin", copy.Plugin,
                    "target_version", copy.TargetVersion, "start_failure", copy.StartFailure);
      return;
    }
    if (!running && !PluginRunning(copy.Plugin)) {
      auto started = startVersionWithRollback(*bus_, plugin_dir_, copy.Plugin, copy.TargetVersion,
                                              copy.RunningVersion, logger_);
      if (!started) {
        logger_.Error("deferred staged target start failed", "plugin", copy.Plugin, "error",
                      started.error());
        noteStartFailure(copy.Plugin, copy.TargetVersion, started.error());
        pushPendingStatus(copy);
      } else if (RunningVersion(copy.Plugin) == copy.TargetVersion) {
        clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
      }
      return;
    }
  }
  auto blocker = EvaluateBlocker(copy.Plugin);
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
  pendingDeferral refreshed = refreshDeferralBlocker(copy, **blocker);
  pushPendingStatus(refreshed);
  auto deadline = effectiveDeadline(refreshed);
  if (deadline && currentTime() >= *deadline) {
    logger_.Info("deferral cap expired, force-applying", "plugin", refreshed.Plugin, "reason",
                 reason(refreshed));
    applyDeferral(refreshed);
  }
}

void UpgradeDeferrals::applyDeferral(const pendingDeferral& copy) {
  if (!deferralMatches(copy.Plugin, copy.DeferralID) || copy.Withdrawn) return;
  const std::optional<std::string> running = RunningVersion(copy.Plugin);
  if (!copy.RemovalRequested && !copy.TargetVersion.empty() && running == copy.TargetVersion) {
    clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
    return;
  }
  if (running || PluginRunning(copy.Plugin)) {
    if (auto stopped = stopPlugin(*bus_, copy.Plugin, logger_); !stopped) {
      logging::LogDegradation(logger_, "deferred restart stop outcome unconfirmed",
                              "the plugin stop request did not return a confirmed result",
                              "the deferral remains parked and runtime observation will reconcile "
                              "it",
                              "deferred stop failure details", stopped.error(), "plugin",
                              copy.Plugin);
      if (PluginRunning(copy.Plugin)) return;
    }
  }
  if (copy.RemovalRequested) {
    if (PluginRunning(copy.Plugin)) return;
    logger_.Info("stopped delisted autostart plugin", "plugin", copy.Plugin, "apply", "deferred");
    if (hooks_.forgetDelisted) hooks_.forgetDelisted(copy.Plugin);
    clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
    return;
  }
  if (copy.TargetVersion.empty()) return;
  // Stopping, the runtime refuses every start; the target is active for the next one.
  if (stopping()) {
    logger_.Debug("deferred upgrade left to the next start", "plugin", copy.Plugin,
                  "target_version", copy.TargetVersion);
    return;
  }
  auto started = startVersionWithRollback(*bus_, plugin_dir_, copy.Plugin, copy.TargetVersion,
                                          copy.RunningVersion, logger_);
  if (!started) {
    logger_.Error("deferred upgrade apply failed", "plugin", copy.Plugin, "error", started.error());
    noteStartFailure(copy.Plugin, copy.TargetVersion, started.error());
    return;
  }
  if (RunningVersion(copy.Plugin) == copy.TargetVersion) {
    logger_.Info("plugin upgraded", "plugin", copy.Plugin, "old_version", copy.RunningVersion,
                 "new_version", copy.TargetVersion, "apply", "deferred");
    clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
  }
}

void UpgradeDeferrals::dropParkedUpgrade(const pendingDeferral& copy, std::string_view reason) {
  if (!deferralMatches(copy.Plugin, copy.DeferralID)) return;
  const std::string dir = base::PathJoin(plugin_dir_, copy.Plugin);
  if (auto restored =
          shared::WriteVersionPointer(dir, shared::kActiveVersionFile, copy.RunningVersion);
      !restored) {
    bool noted = false;
    {
      base::MutexLock lock(deferralsMu_);
      auto found = deferrals_.find(copy.Plugin);
      if (found != deferrals_.end() && found->second.DeferralID == copy.DeferralID) {
        noted = !std::exchange(found->second.Withdrawn, true);
      }
    }
    if (noted) {
      logging::LogDegradation(
          logger_, "withdrawn parked upgrade not dropped yet",
          "the active version pointer could not be put back on the running version",
          "the parked upgrade is never carried out; a later check drops it",
          "withdrawn parked upgrade failure details", restored.error(), "plugin", copy.Plugin,
          "target_version", copy.TargetVersion);
    }
    return;
  }
  clearDeferralIfMatch(copy.Plugin, copy.DeferralID);
  logger_.Info("parked upgrade dropped", "plugin", copy.Plugin, "target_version",
               copy.TargetVersion, "running_version", copy.RunningVersion, "reason", reason);
}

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
    found->second.StartFailure = error.Message();
  }
  logger_.Info("parked upgrade waits for the next reconcile pass", "plugin", plugin,
               "target_version", target_version, "reason",
               "the target version failed to start and the running version was restored");
}

void UpgradeDeferrals::clearStartFailures() {
  base::MutexLock lock(deferralsMu_);
  for (auto& [plugin, record] : deferrals_)
    record.StartFailure.clear();
}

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
    pendingStatusClears_.insert(plugin);
  }
  tryClearPendingStatus(plugin);
}

std::optional<pendingDeferral> UpgradeDeferrals::deferralOf(const std::string& plugin) const {
  base::MutexLock lock(deferralsMu_);
  auto found = deferrals_.find(plugin);
  if (found == deferrals_.end()) return std::nullopt;
  return found->second;
}

bool UpgradeDeferrals::hasDeferrals() const {
  base::MutexLock lock(deferralsMu_);
  return !deferrals_.empty() || !pendingStatusClears_.empty();
}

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
    return;
  }
  base::MutexLock lock(deferralsMu_);
  pendingStatusClears_.erase(plugin);
}

void UpgradeDeferrals::retryPendingStatusClears() {
  std::vector<std::string> owed;
  {
    base::MutexLock lock(deferralsMu_);
    owed.assign(pendingStatusClears_.begin(), pendingStatusClears_.end());
  }
  for (const auto& plugin : owed)
    tryClearPendingStatus(plugin);
}

void UpgradeDeferrals::noteForceApplied(const std::string& plugin, const std::string& deferral_id) {
  base::MutexLock lock(deferralsMu_);
  lastForceApplied_[plugin] = deferral_id;
}

std::optional<std::string> UpgradeDeferrals::lastForceAppliedID(const std::string& plugin) const {
  base::MutexLock lock(deferralsMu_);
  auto found = lastForceApplied_.find(plugin);
  if (found == lastForceApplied_.end()) return std::nullopt;
  return found->second;
}

}  // namespace belmoric::plugin_manager
