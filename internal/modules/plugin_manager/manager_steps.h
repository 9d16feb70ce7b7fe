#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/plugin_manager/catalog_check.h"
#include "internal/modules/plugin_manager/config_janitor.h"
#include "internal/modules/plugin_manager/deferrals.h"
#include "internal/modules/plugin_manager/force_apply.h"
#include "internal/modules/plugin_manager/reconcile_steps.h"

namespace belmoric::plugin_manager {

// The reconcile pass's operations as the started manager performs them: the catalog check that
// upgrades running plugins through the shared deferral tables, the runtime queries and stops,
// the restart blockers and the configuration janitor.
class ManagerReconcileSteps final : public ReconcileSteps {
 public:
  explicit ManagerReconcileSteps(const ReconcileEnv& env);

  base::Result<> checkAndInstallPlugins(const std::vector<std::string>& roster) override;
  std::optional<base::Error> installFailureOf(const std::string& name) override;
  std::optional<std::string> getRunningPluginVersion(const std::string& name) override;
  bool isPluginRunning(const std::string& name) override;
  bool isRestartScheduled(const std::string& name) override;
  base::Result<std::optional<restartBlocker>> evaluateRestartBlocker(
      const std::string& name) override;
  void deferDelistedStopWithBlocker(const std::string& name,
                                    const restartBlocker& blocker) override;
  base::Result<> stopPlugin(const std::string& name) override;
  void sweepDeferrals(const std::vector<std::string>& desired) override;
  void clearStartFailures() override;
  bool hasDeferrals() override;
  void janitorRemovedPluginConfigs() override;

 private:
  const std::shared_ptr<core::MessageBus> bus_;
  const std::string plugin_dir_;
  const std::shared_ptr<UpgradeDeferrals> deferrals_;
  const std::shared_ptr<InstallBackoff> installs_;
  const base::Context work_;
  const CatalogCheck check_;
  const ConfigJanitor janitor_;
  const logging::Logger logger_;
};

// Force-apply commands carried out on the shared deferral tables: a command names the record
// parked now, and only a copy that still carries the named id is applied.
class ParkedDeferrals final : public DeferralApplier {
 public:
  explicit ParkedDeferrals(std::shared_ptr<UpgradeDeferrals> deferrals)
      : deferrals_(std::move(deferrals)) {}

  std::optional<std::string> parkedDeferralID(const std::string& plugin) override;
  void applyParkedDeferral(const std::string& plugin, const std::string& deferral_id) override;

 private:
  const std::shared_ptr<UpgradeDeferrals> deferrals_;
};

}  // namespace belmoric::plugin_manager
