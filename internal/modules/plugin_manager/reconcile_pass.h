#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_manager/autostart_sequence.h"
#include "internal/modules/plugin_manager/autostart_tracking.h"
#include "internal/modules/plugin_manager/reconcile_lock.h"
#include "internal/modules/plugin_manager/reconcile_steps.h"

namespace belmoric::plugin_manager {

inline constexpr std::string_view kTriggerPeriodic = "periodic upgrade check";
inline constexpr std::string_view kTriggerDelayed = "delayed upgrade check";
inline constexpr std::string_view kTriggerAutostartChanged = "autostart list changed";

// The effective roster resolved in full and put in start order.
struct AutostartClosure {
  std::vector<std::string> order;
  std::map<std::string, PluginStartInfo> resolved;
};

// The error of a roster rejected because a plugin of it could not be installed; its chain holds
// the install's cause.
inline const base::Error ErrRosterPluginNotInstalled("roster plugin not installed");

// Keeps the running plugins in line with the catalog and the effective roster. Passes and
// deferral sweeps hold the reconcile lock from start to end, so they never overlap each other,
// the autostart sequence or a force-apply command; they take it in the order they asked for it.
// Once the manager's work has ended, a pass takes no further step.
class ReconcilePass {
 public:
  struct Parts {
    std::shared_ptr<core::MessageBus> bus;
    std::string plugin_dir;
    std::vector<std::string> start_roster;
    // The manager's, which outlives the pass: the manager's stop ends the tasks that run it
    // before the lock goes.
    ReconcileLock& reconcile_lock;
    std::shared_ptr<ReconcileSteps> steps;
    std::shared_ptr<AutostartTracking> tracking;
    LiveRosterSource live_roster;
    logging::Logger logger;
    base::Context work = base::Context::Background();
  };

  explicit ReconcilePass(Parts parts);

  // One pass: the catalog check with upgrades, the membership step (start the missing, stop the
  // delisted), the deferral sweep and the configuration janitor. A failed check or a roster that
  // does not validate is logged and the later steps still run.
  void checkAndStartMissing(std::string_view trigger);

  // The deferral sweep of the workload-idle listener, over the effective roster.
  void sweepDeferrals();
  bool hasDeferrals() const;

  std::vector<std::string> effectiveAutostart() const;

  // Validates the closure of `roster`, starts the missing plugins and then stops the delisted
  // ones. A closure that does not validate changes nothing; a failed start request stops
  // nothing.
  base::Result<> reconcileAutostartMembership(const std::vector<std::string>& roster);

  // All or nothing: every roster plugin resolved once and placed in the order, else the first
  // reason it cannot be; a plugin that is not installed because its install failed is named
  // with that failure (ErrRosterPluginNotInstalled).
  base::Result<AutostartClosure> validateInstalledAutostartClosure(
      const std::vector<std::string>& roster) const;

  // Asks the runtime to start, in closure order, the plugins it runs no version of. Plugins that
  // fail to start are logged; only a failed request is an error.
  base::Result<> startMissingPlugins(const AutostartClosure& closure) const;

  // Stops every idle running plugin that left `roster` and forgets it; a busy one is parked, one
  // that does not run is forgotten without a stop.
  void stopDelistedPlugins(const std::vector<std::string>& roster);

 private:
  void stopDelisted(const std::string& name);
  // True once the manager's work has ended: the pass goes no further.
  bool Stopping(std::string_view trigger) const;

  const Parts parts_;
};

}  // namespace belmoric::plugin_manager
