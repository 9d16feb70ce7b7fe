/*
 * Runs reconcile passes over the collaborators held in parts_. In checkAndStartMissing the catalog
 * check comes first, then a freshly read roster goes through validation, a single start request on
 * the message bus and the stops of delisted plugins, and last come the deferral sweep and the
 * janitor. Only checkAndStartMissing and the public sweepDeferrals take the reconcile lock; the
 * membership methods do not, so a direct caller of those gets no protection from a pass running at
 * the same time. The work context is tested again between steps, because a stop can begin during
 * any of them.
 */
#include "internal/modules/plugin_manager/reconcile_pass.h"

#include <utility>

#include "internal/core/exchanges.h"
#include "internal/modules/plugin_manager/start_mode.h"
#include "internal/modules/plugin_manager/start_order.h"

namespace belmoric::plugin_manager {

ReconcilePass::ReconcilePass(Parts parts) : parts_(std::move(parts)) {}

void ReconcilePass::checkAndStartMissing(std::string_view trigger) {
  ReconcileGuard lock(parts_.reconcile_lock, trigger);
  // Tested after the lock is taken, as the manager may have begun to stop while this pass waited
  // its turn.
  if (Stopping(trigger)) return;
  const logging::Logger& logger = parts_.logger;
  logger.Debug("checking for plugin updates", "trigger", trigger);
  parts_.steps->clearStartFailures();
  auto checked = parts_.steps->checkAndInstallPlugins(effectiveAutostart());
  // Comes before the look at the result, so a check that fails while the manager stops is not
  // logged as an error. The test after the membership step does the same for its result.
  if (Stopping(trigger)) return;
  if (!checked) {
    logger.Error("plugin upgrade check failed", "trigger", trigger, "error", checked.error());
  }
  // Read again: the check may have taken a while, and the membership step should act on the
  // list as it stands now.
  const std::vector<std::string> roster = effectiveAutostart();
  auto reconciled = reconcileAutostartMembership(roster);
  if (Stopping(trigger)) return;
  if (!reconciled && base::Is(reconciled.error(), ErrRosterPluginNotInstalled)) {
    logger.Warn("plugin autostart roster rejected", "reason",
                "a roster plugin's package could not be installed", "action",
                "no live membership changes were made; the install is tried again after a "
                "back-off, or at once when the catalog offers another package",
                "trigger", trigger, "error", reconciled.error());
  } else if (!reconciled) {
    logging::LogDegradation(
        logger, "plugin autostart roster rejected",
        "the effective roster has invalid lifecycle metadata or an incomplete dependency graph",
        "no live membership changes were made; repair the signed catalog or configured roster",
        "plugin autostart roster validation details", reconciled.error(), "trigger", trigger);
  }
  // Calls the step directly, with the roster the membership step used. This class's own
  // sweepDeferrals would take a second ticket of the lock this pass holds and wait for itself
  // forever.
  parts_.steps->sweepDeferrals(roster);
  if (Stopping(trigger)) return;
  parts_.steps->janitorRemovedPluginConfigs();
}

void ReconcilePass::sweepDeferrals() {
  ReconcileGuard lock(parts_.reconcile_lock, "deferral sweep");
  if (parts_.work.IsDone()) return;
  parts_.steps->sweepDeferrals(effectiveAutostart());
}

bool ReconcilePass::Stopping(std::string_view trigger) const {
  if (!parts_.work.IsDone()) return false;
  parts_.logger.Debug("reconcile pass ends: the plugin manager is stopping", "trigger", trigger);
  return true;
}

bool ReconcilePass::hasDeferrals() const {
  return parts_.steps->hasDeferrals();
}

std::vector<std::string> ReconcilePass::effectiveAutostart() const {
  // The qualifier is needed: inside the class the plain name finds the member, which takes no
  // arguments.
  return plugin_manager::effectiveAutostart(parts_.live_roster, parts_.start_roster);
}

base::Result<> ReconcilePass::reconcileAutostartMembership(const std::vector<std::string>& roster) {
  // A listed plugin whose active version starts on demand has been converted: it is no member to
  // start, nor one that left the list. While its conversion is parked the pointer names the
  // resident version that ran, which is then started again like any other member.
  std::vector<std::string> members;
  for (const auto& name : roster) {
    if (!activeVersionIsOnDemand(parts_.plugin_dir, name)) members.push_back(name);
  }
  auto closure = validateInstalledAutostartClosure(members);
  if (!closure) return base::Fail(closure.error());
  // Success here does not mean that every plugin started: failed plugins, an undecodable reply and
  // a stop before the request all return success, and control goes on to the delisted plugins.
  if (auto started = startMissingPlugins(*closure); !started) return started;
  // Gets the full roster, not `members`. With roster {a, b} and b starting on demand, members is
  // {a}; passing that would make b look delisted.
  stopDelistedPlugins(roster);
  return {};
}

base::Result<AutostartClosure> ReconcilePass::validateInstalledAutostartClosure(
    const std::vector<std::string>& roster) const {
  ResolvedPlugins plugins = resolvePluginsToStart(parts_.plugin_dir, roster, parts_.logger);
  // Looks for install failures across all unresolved plugins before any graph error is reported,
  // so that the caller can tell this case by ErrRosterPluginNotInstalled.
  for (const auto& [name, unresolved] : plugins.unresolved) {
    if (auto failed = parts_.steps->installFailureOf(name)) {
      return base::Fail(base::WrapBoth(
          ErrRosterPluginNotInstalled, *failed,
          fmt::format("plugin {} could not be installed: {}", name, failed->Message())));
    }
  }
  if (auto unresolved = firstGraphError(plugins.unresolved)) return base::Fail(*unresolved);
  // Catches plugins left unresolved without a graph error. Names must also be distinct: `resolved`
  // is keyed by name, so a roster {a, a} gives 1 < 2 and is rejected.
  if (plugins.resolved.size() < roster.size()) {
    return base::Fail(base::Errorf("resolved {} of {} configured autostart plugins",
                                   plugins.resolved.size(), roster.size()));
  }
  auto order = computePluginStartOrder(capabilitiesOf(plugins.resolved), parts_.logger);
  if (!order) return base::Fail(order.error());
  // A plugin left out of the order for a graph error rejects the whole roster, not just that
  // plugin.
  if (auto skipped = firstGraphError(order->skipped)) return base::Fail(*skipped);
  return AutostartClosure{.order = std::move(order->order),
                          .resolved = std::move(plugins.resolved)};
}

base::Result<> ReconcilePass::startMissingPlugins(const AutostartClosure& closure) const {
  const logging::Logger& logger = parts_.logger;
  std::vector<std::string> missing;
  // Walking closure.order keeps `missing` in start order, which the request carries; the
  // `versions` map is sorted by name and cannot convey it.
  for (const auto& name : closure.order) {
    // A plugin the runtime is about to restart is there: a start now would reset its back-off.
    if (!parts_.steps->getRunningPluginVersion(name) && !parts_.steps->isRestartScheduled(name)) {
      missing.push_back(name);
    }
  }
  if (missing.empty()) return {};
  logger.Info("starting missing autostart plugins", "plugins", missing);
  std::map<std::string, std::string> versions;
  for (const auto& name : missing) {
    auto info = closure.resolved.find(name);
    if (info == closure.resolved.end()) {
      return base::Fail(base::Errorf("plugin '{}' is not in the resolved autostart closure", name));
    }
    versions.emplace(name, info->second.Version);
  }
  auto payload = encodeAutostartRequest(missing, versions);
  if (!payload) return base::Fail(base::Wrap(payload.error(), "failed to marshal start request"));
  // The last test before the request goes out; a stop is no error, so it returns success.
  if (parts_.work.IsDone()) return {};
  core::RpcReply reply =
      parts_.bus->Request(std::string(core::kPluginControlExchange), "start_all_ordered",
                          std::string(kRequestSource), {}, *payload, kStartAllOrderedTimeout);
  if (!reply.ok()) return base::Fail(base::Wrap(*reply.error, "start_all_ordered failed"));
  auto result = decodeAutostartResult(reply.payload);
  if (!result) {
    logging::LogDegradation(logger, "plugin start result rejected",
                            "plugin runtime returned an invalid start-result payload",
                            "startup result was ignored; inspect plugin runtime protocol health",
                            "plugin start result decode failure details", result.error());
    return {};
  }
  logger.Info("missing plugins started", "started", result->started, "failed_count",
              static_cast<int64_t>(result->failed.size()));
  for (const auto& [name, error] : result->failed) {
    // A stop that began meanwhile refuses the starts it meets.
    if (parts_.work.IsDone()) {
      logger.Debug("plugin start cut short by the stop", "plugin", name, "error", error);
    } else {
      logger.Error("plugin failed to start", "plugin", name, "error", error);
    }
  }
  return {};
}

void ReconcilePass::stopDelistedPlugins(const std::vector<std::string>& roster) {
  for (const auto& name : parts_.tracking->takeDelisted(roster)) {
    if (parts_.work.IsDone()) return;
    stopDelisted(name);
  }
}

// Forgets the plugin only when it is not running or its stop succeeded. Each path that leaves it
// running returns before forgetDelisted, so its tracking entry is not dropped here.
void ReconcilePass::stopDelisted(const std::string& name) {
  const logging::Logger& logger = parts_.logger;
  ReconcileSteps& steps = *parts_.steps;
  if (!steps.isPluginRunning(name)) {
    parts_.tracking->forgetDelisted(name);
    return;
  }
  // The result has two layers: an error means the blocker could not be determined, an empty
  // optional means nothing blocks the stop, and a value is the blocker itself, hence the double
  // dereference below.
  auto blocker = steps.evaluateRestartBlocker(name);
  if (!blocker) {
    logging::LogDegradation(
        logger, "delisted plugin stop deferred for safety",
        "the running plugin dependency graph is invalid or unreadable",
        "the plugin remains running; repair the installed manifests before retrying "
        "reconciliation",
        "delisted plugin dependency failure details", blocker.error(), "plugin", name);
    return;
  }
  if (*blocker) {
    steps.deferDelistedStopWithBlocker(name, **blocker);
    return;
  }
  logger.Info("stopping delisted autostart plugin", "plugin", name);
  if (auto stopped = steps.stopPlugin(name); !stopped) {
    logging::LogDegradation(logger, "delisted plugin stop failed",
                            "plugin removed from the autostart list could not be stopped",
                            "plugin keeps running; the stop retries on the next reconcile pass",
                            "delisted plugin stop failure details", stopped.error(), "plugin",
                            name);
    return;
  }
  parts_.tracking->forgetDelisted(name);
}

}  // namespace belmoric::plugin_manager
