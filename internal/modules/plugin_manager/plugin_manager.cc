/*
 * Brings up the plugin manager in a fixed order: roster, plugin directory and settings first, then
 * the store, then the autostart listener, the force-apply listener and the reconcile tasks.
 * Everything from the store preparation on runs under one context whose cancel function is kept in
 * `cancel_`. The tasks share one ReconcileLock, and Start hands the same tracking, deferral and
 * back-off objects to those that need them. Stop moves the handles out under `mu_`, cancels that
 * context and then stops the tasks one after another.
 */
#include "internal/modules/plugin_manager/plugin_manager.h"

#include <utility>

#include "internal/base/file_path.h"
#include "internal/config/file_io.h"
#include "internal/config/list_settings.h"
#include "internal/config/override_file.h"
#include "internal/configutil/client.h"
#include "internal/modules/plugin_manager/autostart_sequence.h"
#include "internal/modules/plugin_manager/catalog_check.h"
#include "internal/modules/plugin_manager/manager_steps.h"
#include "internal/modules/plugin_manager/reconcile_pass.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {

namespace {

// True just for a check that ran out of time or was cancelled. With any other error PrepareStore
// still tries the repair, since the repository may well answer a second request.
bool RepositoryUnreachable(const base::Error& error) {
  return base::Is(error, base::ErrDeadlineExceeded) || base::Is(error, base::ErrCanceled);
}

// Names the roster plugins whose active pointer leads to a version directory without the
// completion marker, in roster order. With "1.1" in the pointer of "store" and no marker in
// store/1.1, the result holds "store".
std::vector<std::string> IncompleteActive(const std::string& plugin_dir,
                                          const std::vector<std::string>& roster) {
  std::vector<std::string> incomplete;
  for (const auto& name : roster) {
    // The name is checked before it becomes part of a path, so a rejected name leads to no read
    // outside its own directory.
    if (!checkPluginName(name)) continue;
    const std::string dir = base::PathJoin(plugin_dir, name);
    auto active = shared::ReadVersionPointer(dir, shared::kActiveVersionFile);
    // A plugin whose pointer cannot be read is left out: it has no active version that could be
    // incomplete.
    if (active && !shared::HasInstallComplete(base::PathJoin(dir, *active))) {
      incomplete.push_back(name);
    }
  }
  return incomplete;
}

}  // namespace

pluginManagerModule::pluginManagerModule(ReconcileStepsFactory reconcile_steps)
    : logger_(logging::NewModuleLogger(kModuleName)),
      reconcile_steps_(std::move(reconcile_steps)) {}

// After an explicit Stop the handles are already moved away, so this second call returns at once.
// The result is dropped because a destructor has nobody to report it to.
pluginManagerModule::~pluginManagerModule() {
  (void)Stop();
}

// Fails when the roster is empty, the plugin directory cannot be read or created, or the autostart
// subscription fails. A failed catalog check or force-apply subscription does not fail the start.
base::Result<> pluginManagerModule::Start(
    const base::Context& ctx, const std::string& /*name*/, std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<const core::AgentConfigInterface> agent_config,
    std::shared_ptr<core::RpcManagerInterface> /*rpc_manager*/) {
  logger_.Debug("starting");
  std::vector<std::string> roster;
  if (agent_config) roster = agent_config->GetPlugins();
  // A missing agent configuration counts as an empty roster. This comes before the directory is
  // created, so a refused start leaves no store behind.
  if (roster.empty()) {
    const std::string main_path = agent_config ? agent_config->GetConfigFilePath() : "";
    return base::Fail(base::Errorf(
        "no plugins configured: '{}' holds no list of plugin names; set it in the override file "
        "'{}'",
        config::kAutostartPluginsKey, config::OverrideFilePath(main_path)));
  }
  logger_.Debug("plugins configured", "plugins", roster);
  std::string plugin_dir;
  // The directory is asked for over the bus, so the configuration service must already be
  // answering when Start is called.
  if (auto read = configutil::Get(ctx, bus, kPluginDirKey, &plugin_dir); !read) {
    return base::Fail(base::Wrap(read.error(), "failed to get plugin directory"));
  }
  const ManagerSettings settings = SettingsReader(bus, logger_).Read();
  if (auto made = config::MakeDirectories(plugin_dir); !made) {
    return base::Fail(base::Wrap(made.error(), "failed to create plugin directory"));
  }
  // Everything the manager does from here on, its package downloads included, ends with its
  // stop, which cancels this first: no stop waits out a slow or silent repository.
  auto [work_ctx, cancel_work] = base::WithCancel(ctx);
  {
    base::MutexLock lock(mu_);
    cancel_ = std::move(cancel_work);
  }
  // Set before the store is prepared: handlers that GetRpcHandlers gave out earlier share this
  // object and can answer from here on, even while the catalog check is still running.
  discovery_->Set(std::make_shared<const UpdateDiscovery>(
      std::make_shared<const PluginRepository>(settings.repo, logger_), plugin_dir, logger_));
  // Runs before the listeners and the reconcile tasks exist, so it does not take the reconcile
  // lock. Moving it below them would let a pass and this check change the store at the same time.
  PrepareStore(work_ctx, bus, plugin_dir, roster, settings);
  auto tracking = std::make_shared<AutostartTracking>();
  // Filled before the listener subscribes, because an event may arrive as soon as the subscription
  // is open.
  tracking->initAutostartTracking(roster);
  if (auto listening = StartAutostartListener(work_ctx, bus, plugin_dir, roster, tracking);
      !listening) {
    return listening;
  }
  auto deferrals = std::make_shared<UpgradeDeferrals>(
      bus, plugin_dir, logger_,
      DeferralHooks{
          .wall_clock = &base::SystemClock(),
          .newDeferralID = {},
          .forgetDelisted = [tracking](const std::string& name) { tracking->forgetDelisted(name); },
          .work = work_ctx});
  // Comes before the force-apply listener starts, so that the first command already meets the
  // restored deferrals.
  deferrals->restoreParkedUpgrades();
  // A failed install waits at first for the next periodic check, then twice as long each time.
  auto installs = std::make_shared<InstallBackoff>(
      settings.check_interval > std::chrono::nanoseconds::zero()
          ? settings.check_interval
          : std::chrono::nanoseconds(kInstallRetryFirstWithoutChecks),
      settings.install_retry_max);
  StartForceApplyListener(work_ctx, bus, std::make_shared<ParkedDeferrals>(deferrals), installs);
  // The last call moves the shared objects away. The force-apply wiring above copies `deferrals`
  // and `installs`, so swapping the two calls would hand it null pointers.
  StartReconcileTasks(work_ctx, bus, plugin_dir, roster, settings, std::move(tracking),
                      std::move(deferrals), std::move(installs));
  logger_.Debug("plugin manager ready");
  return {};
}

// Failures are logged and not returned, so the agent starts with the plugins it has. Two checks of
// at most kStartupCheckTimeout (10 s) each may run; when the first one times out the second is not
// tried, which keeps a silent repository to about 10 s instead of 20 s.
void pluginManagerModule::PrepareStore(const base::Context& ctx,
                                       const std::shared_ptr<core::MessageBus>& bus,
                                       const std::string& plugin_dir,
                                       const std::vector<std::string>& roster,
                                       const ManagerSettings& settings) {
  auto repository = std::make_shared<const PluginRepository>(settings.repo, logger_);
  auto installer = std::make_shared<const PluginInstaller>(plugin_dir, repository, logger_, ctx);
  const CatalogCheck check(bus, repository, installer, logger_, nullptr, ctx);
  bool unreachable = false;
  // Skipping leaves `unreachable` false, since nobody has asked the repository yet. An incomplete
  // active version is therefore still repaired below.
  if (settings.upgrade_before_start == UpgradeBehavior::kSkip) {
    logger_.Debug("skipping plugin check during startup", "reason", "upgrade_before_start=skip");
  } else {
    auto [check_ctx, cancel] = base::WithTimeout(ctx, kStartupCheckTimeout);
    auto checked =
        check.checkAndInstallPluginsWithBehavior(check_ctx, settings.upgrade_before_start, roster);
    cancel();
    if (!checked) {
      logger_.Error("initial plugin check failed, continuing with existing plugins", "error",
                    checked.error());
      unreachable = RepositoryUnreachable(checked.error());
    }
  }
  // Looked up after the first check, so a version which that check has just completed is no longer
  // listed.
  if (auto incomplete = IncompleteActive(plugin_dir, roster); !incomplete.empty()) {
    if (unreachable) {
      logger_.Warn("incomplete plugin reinstall deferred", "reason",
                   "plugin repository was unreachable during discovery", "action",
                   "incomplete installations remain inactive; restore repository connectivity and "
                   "retry",
                   "plugins", incomplete);
    } else {
      logger_.Warn("incomplete plugin installations detected", "reason",
                   "one or more plugin version directories lack the completion marker", "action",
                   "automatic reinstall is queued before plugin startup", "plugins", incomplete);
      auto [repair_ctx, cancel] = base::WithTimeout(ctx, kStartupCheckTimeout);
      // The repair passes kUpgrade whatever upgrade_before_start says, and hands over the whole
      // roster, not just the incomplete names.
      auto repaired =
          check.checkAndInstallPluginsWithBehavior(repair_ctx, UpgradeBehavior::kUpgrade, roster);
      cancel();
      if (!repaired) {
        logger_.Error("failed to reinstall incomplete plugins", "error", repaired.error());
      }
    }
  }
  installer->prunePluginVersions(kKeepVersions);
}

// Subscribes on the caller's thread, so that a failure fails Start. The socket is then moved into
// the listener, which runs the sequence for each message.
base::Result<> pluginManagerModule::StartAutostartListener(
    const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
    const std::string& plugin_dir, const std::vector<std::string>& roster,
    std::shared_ptr<AutostartTracking> tracking) {
  auto socket =
      module::OpenSubscription(*bus, std::string(kEventExchange), {std::string(kAutostartTopic)},
                               "failed to subscribe to autostart events");
  if (!socket) {
    logger_.Error("failed to subscribe to autostart events", "error", socket.error());
    return base::Fail(socket.error());
  }
  auto sequence = std::make_shared<const AutostartSequence>(
      bus, plugin_dir, roster, liveAgentPlugins, std::move(tracking), reconcile_lock_, logger_);
  // The handler holds copies of what it uses and not the module itself. It ignores the message's
  // content, and a failed sequence is logged without ending the listener, so a later event runs it
  // again.
  auto on_event = [sequence, ctx, logger = logger_](const bus::socket::Message&) {
    logger.Debug("starting autostart sequence");
    if (auto ran = sequence->StartAutostartSequence(ctx); !ran) {
      logger.Error("autostart sequence failed", "error", ran.error());
    }
  };
  base::MutexLock lock(mu_);
  autostart_listener_ = std::make_unique<module::SubscriptionListener>(
      "plugin-manager-autostart", ctx, std::move(*socket), std::move(on_event), logger_);
  logger_.Debug("listening for autostart.begin events...");
  return {};
}

// A listener that cannot subscribe leaves the agent without force-apply commands until the next
// start; the rest of the manager runs on.
void pluginManagerModule::StartForceApplyListener(const base::Context& ctx,
                                                  const std::shared_ptr<core::MessageBus>& bus,
                                                  std::shared_ptr<DeferralApplier> applier,
                                                  std::shared_ptr<InstallBackoff> installs) {
  // The handler shares the reconcile lock with the passes, so a command that arrives during a pass
  // waits until the pass lets go.
  auto handler = std::make_shared<ForceApplyHandler>(bus, reconcile_lock_, std::move(applier),
                                                     logger_, std::move(installs), ctx);
  auto listener = listenForForceApplyCommands(ctx, *bus, std::move(handler), logger_);
  if (!listener) return;
  base::MutexLock lock(mu_);
  force_apply_listener_ = std::move(*listener);
}

void pluginManagerModule::StartReconcileTasks(
    const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
    const std::string& plugin_dir, const std::vector<std::string>& roster,
    const ManagerSettings& settings, std::shared_ptr<AutostartTracking> tracking,
    std::shared_ptr<UpgradeDeferrals> deferrals, std::shared_ptr<InstallBackoff> installs) {
  auto repository = std::make_shared<const PluginRepository>(settings.repo, logger_);
  // Unlike the installer in PrepareStore, the one built here is given `installs`, the back-off
  // that the force-apply handler holds too.
  const ReconcileEnv env{.bus = bus,
                         .plugin_dir = plugin_dir,
                         .repository = repository,
                         .installer = std::make_shared<const PluginInstaller>(
                             plugin_dir, repository, logger_, ctx, base::OsFileSystem(), installs),
                         .tracking = tracking,
                         .deferrals = std::move(deferrals),
                         .installs = installs,
                         .logger = logger_,
                         .work = ctx};
  // `start_roster` is a copy fixed at start, while `live_roster` is a function to be asked again
  // later. The steps factory is called once per start, on the thread that runs Start.
  auto pass =
      std::make_shared<ReconcilePass>(ReconcilePass::Parts{.bus = bus,
                                                           .plugin_dir = plugin_dir,
                                                           .start_roster = roster,
                                                           .reconcile_lock = reconcile_lock_,
                                                           .steps = reconcile_steps_(env),
                                                           .tracking = tracking,
                                                           .live_roster = liveAgentPlugins,
                                                           .logger = logger_,
                                                           .work = ctx});
  auto tasks = std::make_unique<ReconcileTasks>(std::move(pass), bus, logger_);
  tasks->Start(ctx, {.check_interval = settings.check_interval,
                     .upgrade_after_start = settings.upgrade_after_start,
                     .idle_sweep_interval = settings.idle_sweep_interval});
  base::MutexLock lock(mu_);
  reconcile_tasks_ = std::move(tasks);
}

// The handles are moved out under `mu_` and stopped after it is released, so waiting for a task
// never holds the mutex. A second call finds them empty and succeeds.
base::Result<> pluginManagerModule::Stop() {
  std::unique_ptr<module::SubscriptionListener> listener;
  std::unique_ptr<module::SubscriptionListener> force_apply_listener;
  std::unique_ptr<ReconcileTasks> reconcile_tasks;
  base::CancelFunc cancel;
  {
    base::MutexLock lock(mu_);
    listener = std::move(autostart_listener_);
    force_apply_listener = std::move(force_apply_listener_);
    reconcile_tasks = std::move(reconcile_tasks_);
    cancel = std::move(cancel_);
  }
  // Comes before the listener check because a start that failed to subscribe has no listener but
  // does have a context to cancel.
  if (cancel) cancel();
  // The autostart listener is the first task Start creates, so without it there is no other task
  // to stop.
  if (!listener) return {};
  logger_.Info("plugin manager stopping");
  listener->Stop();
  // Null when its subscription failed at start.
  if (force_apply_listener) force_apply_listener->Stop();
  logger_.Debug("autostart event listener shutting down.");
  if (reconcile_tasks) reconcile_tasks->Stop();
  logger_.Info("plugin manager stopped");
  return {};
}

// The handler keeps the discovery service alive through its own shared pointer, so the table does
// not depend on the module's lifetime. It may be fetched before Start; requests are then answered
// with an error.
module::RpcHandlerTable pluginManagerModule::GetRpcHandlers() {
  module::RpcHandlerTable table;
  table[std::string(kActionsExchange)][std::string(kDiscoveryMethod)] =
      [discovery = discovery_](const std::string&, const std::string&, const std::string& caller,
                               const core::Metadata&, const std::string& payload) {
        return discovery->Handle(caller, payload);
      };
  return table;
}

}  // namespace belmoric::plugin_manager
