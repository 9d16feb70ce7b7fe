#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/core/exchanges.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"
#include "internal/module/subscription_listener.h"
#include "internal/modules/plugin_manager/force_apply.h"
#include "internal/modules/plugin_manager/install_backoff.h"
#include "internal/modules/plugin_manager/manager_listeners.h"
#include "internal/modules/plugin_manager/manager_settings.h"
#include "internal/modules/plugin_manager/reconcile_lock.h"
#include "internal/modules/plugin_manager/reconcile_steps.h"
#include "internal/modules/plugin_manager/update_discovery.h"

namespace belmoric::plugin_manager {

inline constexpr std::string_view kModuleName = "agent-core:plugin-manager";
inline constexpr std::string_view kActionsExchange = core::kActionsExchange;
inline constexpr std::string_view kEventExchange = core::kPluginEventExchange;
inline constexpr std::string_view kAutostartTopic = "autostart.begin";
inline constexpr std::chrono::seconds kStartupCheckTimeout{10};
inline constexpr int kKeepVersions = 3;

// Owns the installed plugin store: at start it reads its settings, brings the store in line with
// the signed catalog, repairs incomplete installations and prunes old versions; afterwards each
// "autostart.begin" starts the start-time roster in dependency order through the plugin runtime,
// and reconcile passes (periodic, delayed, on "autostart.changed") keep the running plugins in
// line with the catalog and the effective roster.
//
// The passes take the running-plugin, deferral and janitor operations from `reconcile_steps`;
// without it the manager runs no reconcile task.
//
// The autostart listener subscribes before Start returns: the agent announces the end of its
// start-up right after the last module has started, and a publication reaches only subscribers
// already connected. Update discovery answers the "actions" plugin once Start has run.
//
// What to change where:
//   - the start sequence, the listeners' wiring, Stop and the RPC table: plugin_manager.cc; the
//     settings it reads: manager_settings.cc, and of the repository: repo_settings.cc; which
//     checks may change what ("upgrade", "missed", "skip"): upgrade_behavior.cc;
//   - the signed catalog, fetched and verified: repo_index_fetch.cc; a package downloaded,
//     verified, unpacked and its old versions pruned (PluginInstaller): package_install.cc, its
//     progress records: download_progress.cc, the flush of what it unpacked: durable_tree.cc; the
//     wait after a failed install: install_backoff.cc; retries of one step: retry_backoff.cc;
//   - what is installed: installed_plugins.cc; whether a version starts on demand: start_mode.cc;
//   - the catalog check that installs, repairs and upgrades (CatalogCheck): catalog_check.cc; the
//     upgrade of a running plugin, with its stop and its previous-version copy: running_upgrade.cc
//     and version_staging.cc; an upgrade parked on disk until it can be applied:
//     parked_upgrade_file.cc;
//   - upgrades deferred while a plugin is busy (UpgradeDeferrals) and their records:
//     deferrals.cc and deferral_record.cc; the "api-gateway" plugin's force-apply: force_apply.cc
//     and force_apply_payload.cc; whether stopping a plugin would interrupt busy work of it or of
//     a running dependent: restart_blocker.cc;
//   - "autostart.begin" and the start-time roster in dependency order: autostart_sequence.cc and
//     start_order.cc; the live roster the passes follow: autostart_tracking.cc;
//   - a reconcile pass (ReconcilePass): reconcile_pass.cc, the operations it takes from the started
//     manager: manager_steps.cc (declared in reconcile_steps.h); the one lock they all run under:
//     reconcile_lock.cc; the tasks that run passes (the "autostart.changed" and "workload.idle."
//     listeners, the periodic and delayed checkers): manager_listeners.cc and upgrade_checkers.cc;
//   - requests to the plugin runtime ("plugin.v1.control"): plugin_control.cc; the configuration
//     left by plugins that are gone: config_janitor.cc; the "actions" plugin's question about
//     updates: update_discovery.cc.
class pluginManagerModule final : public module::Module, public module::RpcHandlerProvider {
 public:
  // Tests give the reconcile pass steps of their own.
  explicit pluginManagerModule(ReconcileStepsFactory reconcile_steps = ManagerStepsFactory());
  ~pluginManagerModule() override;

  std::string Name() const override { return std::string(kModuleName); }
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  // Ends every task: a package download under way ends at once, an autostart sequence under way
  // finishes first.
  base::Result<> Stop() override;
  module::RpcHandlerTable GetRpcHandlers() override;

 private:
  // Start steps 5 to 7: the catalog check, the repair of incomplete active versions, pruning.
  void PrepareStore(const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
                    const std::string& plugin_dir, const std::vector<std::string>& roster,
                    const ManagerSettings& settings);
  base::Result<> StartAutostartListener(const base::Context& ctx,
                                        const std::shared_ptr<core::MessageBus>& bus,
                                        const std::string& plugin_dir,
                                        const std::vector<std::string>& roster,
                                        std::shared_ptr<AutostartTracking> tracking);
  void StartForceApplyListener(const base::Context& ctx,
                               const std::shared_ptr<core::MessageBus>& bus,
                               std::shared_ptr<DeferralApplier> applier,
                               std::shared_ptr<InstallBackoff> installs);
  void StartReconcileTasks(const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
                           const std::string& plugin_dir, const std::vector<std::string>& roster,
                           const ManagerSettings& settings,
                           std::shared_ptr<AutostartTracking> tracking,
                           std::shared_ptr<UpgradeDeferrals> deferrals,
                           std::shared_ptr<InstallBackoff> installs);

  const logging::Logger logger_;
  const ReconcileStepsFactory reconcile_steps_;
  // Taken by every task below, all of which Stop ends (and the destructor stops) before it goes.
  ReconcileLock reconcile_lock_;
  base::Mutex mu_;
  base::CancelFunc cancel_ BELMORIC_GUARDED_BY(mu_);
  std::unique_ptr<module::SubscriptionListener> autostart_listener_ BELMORIC_GUARDED_BY(mu_);
  std::unique_ptr<module::SubscriptionListener> force_apply_listener_ BELMORIC_GUARDED_BY(mu_);
  const std::shared_ptr<DiscoveryService> discovery_ = std::make_shared<DiscoveryService>();
  std::unique_ptr<ReconcileTasks> reconcile_tasks_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::plugin_manager
