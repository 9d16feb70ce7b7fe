/*
 * Binds the reconcile pass to the running manager: queries and stops go to the plugin_manager
 * functions over the message bus, while upgrades, delisted stops and their deferrals go through
 * one shared UpgradeDeferrals. A steps object keeps no progress of its own between calls; what
 * must outlast it lives in the shared tables handed in by ReconcileEnv. ParkedDeferrals works on
 * such a table from the side of force-apply commands.
 */
#include "internal/modules/plugin_manager/manager_steps.h"

#include "internal/modules/plugin_manager/plugin_control.h"
#include "internal/modules/plugin_manager/restart_blocker.h"

namespace belmoric::plugin_manager {

ReconcileStepsFactory ManagerStepsFactory() {
  return [](const ReconcileEnv& env) { return std::make_shared<ManagerReconcileSteps>(env); };
}

// `check_` is given the member `deferrals_`, which works because the header declares `deferrals_`
// first. The janitor's callback holds its own copy of the bus pointer and not `this`.
ManagerReconcileSteps::ManagerReconcileSteps(const ReconcileEnv& env)
    : bus_(env.bus),
      plugin_dir_(env.plugin_dir),
      deferrals_(env.deferrals),
      installs_(env.installs),
      work_(env.work),
      check_(env.bus, env.repository, env.installer, env.logger, deferrals_, env.work),
      janitor_(
          env.bus, env.plugin_dir,
          [bus = env.bus](const std::string& name) {
            // The namespace is spelled out here and in the methods below because the bare name
            // would find the member of the same name, which hides the function.
            return plugin_manager::isPluginRunning(bus.get(), name);
          },
          env.logger),
      logger_(env.logger) {}

base::Result<> ManagerReconcileSteps::checkAndInstallPlugins(
    const std::vector<std::string>& roster) {
  // Before the check reads the pointers, so that it sees what runs.
  deferrals_->repairRolledBackPointers();
  return check_.checkAndInstallPluginsWithBehavior(work_, UpgradeBehavior::kUpgrade, roster);
}

std::optional<base::Error> ManagerReconcileSteps::installFailureOf(const std::string& name) {
  // Without a backoff table no failure is known, so the caller gets the same answer as for a
  // plugin that never failed.
  if (!installs_) return std::nullopt;
  return installs_->lastFailure(name);
}

std::optional<std::string> ManagerReconcileSteps::getRunningPluginVersion(const std::string& name) {
  return plugin_manager::getRunningPluginVersion(*bus_, name, logger_);
}

bool ManagerReconcileSteps::isPluginRunning(const std::string& name) {
  return plugin_manager::isPluginRunning(bus_.get(), name);
}

bool ManagerReconcileSteps::isRestartScheduled(const std::string& name) {
  return plugin_manager::isRestartScheduled(bus_.get(), name);
}

base::Result<std::optional<restartBlocker>> ManagerReconcileSteps::evaluateRestartBlocker(
    const std::string& name) {
  return plugin_manager::evaluateRestartBlocker(bus_.get(), plugin_dir_, name, logger_);
}

void ManagerReconcileSteps::deferDelistedStopWithBlocker(const std::string& name,
                                                         const restartBlocker& blocker) {
  deferrals_->deferDelistedStopWithBlocker(name, blocker);
}

base::Result<> ManagerReconcileSteps::stopPlugin(const std::string& name) {
  return plugin_manager::stopPlugin(*bus_, name, logger_);
}

void ManagerReconcileSteps::sweepDeferrals(const std::vector<std::string>& desired) {
  deferrals_->sweepDeferrals(desired);
}

void ManagerReconcileSteps::clearStartFailures() {
  deferrals_->clearStartFailures();
}

bool ManagerReconcileSteps::hasDeferrals() {
  return deferrals_->hasDeferrals();
}

void ManagerReconcileSteps::janitorRemovedPluginConfigs() {
  janitor_.janitorRemovedPluginConfigs();
}

std::optional<std::string> ParkedDeferrals::parkedDeferralID(const std::string& plugin) {
  auto record = deferrals_->deferralOf(plugin);
  if (!record) return std::nullopt;
  return record->DeferralID;
}

void ParkedDeferrals::applyParkedDeferral(const std::string& plugin,
                                          const std::string& deferral_id) {
  auto record = deferrals_->deferralOf(plugin);
  // The record may have changed since parkedDeferralID was asked. If the command named "d1" and
  // "d2" is parked now, or nothing is, the command is dropped without effect.
  if (!record || record->DeferralID != deferral_id) return;
  deferrals_->applyDeferral(*record);
}

}  // namespace belmoric::plugin_manager
