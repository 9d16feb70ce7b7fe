#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_manager/autostart_tracking.h"
#include "internal/modules/plugin_manager/deferrals.h"
#include "internal/modules/plugin_manager/install_backoff.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "internal/modules/plugin_manager/repo_index_fetch.h"
#include "internal/modules/plugin_manager/restart_blocker.h"

namespace belmoric::plugin_manager {

// The operations a reconcile pass takes from the rest of the manager: the running-plugin
// queries and stops, the restart blockers, the deferral tables and the configuration janitor.
// Every call is made with the reconcile lock held, never with the deferral lock, and from one
// pass at a time.
class ReconcileSteps {
 public:
  virtual ~ReconcileSteps() = default;

  // The catalog check with the upgrade behaviour and no deadline over `roster`: installs what is
  // missing, repairs incomplete versions and upgrades what is behind, a running plugin through
  // the stop-and-restart upgrade that parks itself while a busy workload blocks it. Starts
  // nothing. The error is the roster's validation failure, else the first plugin failure.
  virtual base::Result<> checkAndInstallPlugins(const std::vector<std::string>& roster) = 0;

  // Why the latest install of a version of `name` failed, while that failure holds it back.
  virtual std::optional<base::Error> installFailureOf(const std::string& name) = 0;

  // The version the runtime reports for a running instance of `name`; none when it runs no
  // instance, cannot be asked, or reports no version.
  virtual std::optional<std::string> getRunningPluginVersion(const std::string& name) = 0;

  // True when the runtime names a running instance of `name` ("get_plugin_instance_id", 10 s).
  virtual bool isPluginRunning(const std::string& name) = 0;

  // True while the runtime has a restart of `name` scheduled: starting it now would cut the
  // back-off short and leave the scheduled restart behind.
  virtual bool isRestartScheduled(const std::string& name) = 0;

  // The busy workload, if any, of `name` or of a running plugin that depends on it; an error
  // when the running plugins' dependency graph cannot be read or built.
  virtual base::Result<std::optional<restartBlocker>> evaluateRestartBlocker(
      const std::string& name) = 0;

  // Parks the stop of a delisted running plugin behind `blocker` and reports it to the runtime;
  // the deferral sweep carries it out (and forgets the plugin) once nothing blocks it.
  virtual void deferDelistedStopWithBlocker(const std::string& name,
                                            const restartBlocker& blocker) = 0;

  // Stops the running instance of `name` and waits for it (up to 3620 s). Fails with the request
  // error, or "got empty instance ID" when nothing runs, without sending a stop.
  virtual base::Result<> stopPlugin(const std::string& name) = 0;

  // Re-examines every parked change against `desired` (the effective roster) and carries out
  // those that nothing blocks any more or whose deadline passed.
  virtual void sweepDeferrals(const std::vector<std::string>& desired) = 0;

  // A new pass: every parked upgrade held after its target failed to start may be tried again.
  virtual void clearStartFailures() = 0;

  // True while a change is parked or a pending-status clear is still owed to the runtime.
  virtual bool hasDeferrals() = 0;

  // Deletes the configuration declarations of owner plugins that are neither installed nor
  // running.
  virtual void janitorRemovedPluginConfigs() = 0;
};

// What the steps of one started manager are built from.
struct ReconcileEnv {
  std::shared_ptr<core::MessageBus> bus;
  std::string plugin_dir;
  std::shared_ptr<const PluginRepository> repository;
  std::shared_ptr<const PluginInstaller> installer;
  // Carrying out a parked removal forgets the plugin here.
  std::shared_ptr<AutostartTracking> tracking;
  // The parked changes, shared with the force-apply commands.
  std::shared_ptr<UpgradeDeferrals> deferrals;
  // The failed installs the installer holds back, shared with the force-apply commands.
  std::shared_ptr<InstallBackoff> installs;
  logging::Logger logger;
  // The manager's work: the catalog check ends with it, as its index fetch does.
  base::Context work = base::Context::Background();
};

using ReconcileStepsFactory = std::function<std::shared_ptr<ReconcileSteps>(const ReconcileEnv&)>;

// The steps of the running agent (ManagerReconcileSteps).
ReconcileStepsFactory ManagerStepsFactory();

}  // namespace belmoric::plugin_manager
