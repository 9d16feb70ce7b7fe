/*
 * Compares the signed catalog with the installed store and with what runs, and installs, upgrades
 * or converts what is behind. A check fetches the index once and uses it throughout: parked
 * upgrades are weighed against it, the roster is validated as a whole, then the roster's plugins
 * are examined one by one, and last the catalog's other plugins for the platform. A rejected
 * roster does not end the check; its error is kept for the result while the plugins are still
 * examined. The active pointer on disk takes precedence as the current version, and the plugin
 * runtime is asked over the bus when the pointer is missing or a running instance would change the
 * outcome.
 */
#include "internal/modules/plugin_manager/catalog_check.h"

#include <chrono>
#include <set>
#include <utility>

#include "internal/base/file_path.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_manager/autostart_sequence.h"
#include "internal/modules/plugin_manager/deferrals.h"
#include "internal/modules/plugin_manager/install_backoff.h"
#include "internal/modules/plugin_manager/running_upgrade.h"
#include "internal/modules/plugin_manager/start_mode.h"
#include "internal/modules/plugin_manager/start_order.h"
#include "internal/shared/version.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {

namespace {

// Limit for a single query. Plugins are asked one after another, so a runtime that does not answer
// can hold up a check by this much per query.
constexpr std::chrono::seconds kInstanceQueryTimeout{10};

// A list the entry leaves out becomes an empty one, so the graph functions need not tell absent
// from empty.
PluginCapabilities CapabilitiesOf(const shared::RepoVersion& entry) {
  return {.provides = entry.Provides.value_or(std::vector<std::string>{}),
          .requires_ = entry.Requires.value_or(std::vector<std::string>{})};
}

}  // namespace

std::optional<std::string> getRunningPluginVersion(core::MessageBus& bus, const std::string& name,
                                                   const logging::Logger& logger) {
  core::RpcReply reply =
      bus.Request(std::string(core::kPluginControlExchange), "get_plugin_instance_id",
                  std::string(kRequestSource), {}, name, kInstanceQueryTimeout);
  // A reply without an instance id counts as not running, even when the request itself succeeded.
  if (!reply.ok() || reply.payload.empty()) return std::nullopt;
  auto version = reply.metadata.find("version");
  // An instance runs here but its version is unknown. The caller gets the same answer as for a
  // plugin that does not run, so this warning is the only sign of the difference.
  if (version == reply.metadata.end() || version->second.empty()) {
    logger.Warn("running plugin version unavailable", "reason",
                "plugin runtime did not report a resolved version", "action",
                "plugin remains running; inspect installation metadata before the next upgrade",
                "plugin", name);
    return std::nullopt;
  }
  logger.Debug("got version from running plugin", "plugin", name, "version", version->second,
               "instance_id", reply.payload);
  return version->second;
}

base::Result<> validateCatalogAutostartClosure(const shared::RepoIndex& catalog,
                                               const std::vector<std::string>& roster,
                                               std::string_view platform) {
  CapabilityTable entries;
  for (const auto& name : roster) {
    // Both name checks come before the catalog lookup. The table is keyed by name, so without the
    // second one a repeated name would vanish in the emplace below instead of being reported.
    if (name.empty())
      return base::Fail(base::Error("autostart roster contains an empty plugin name"));
    if (entries.contains(name)) {
      return base::Fail(base::Errorf("autostart roster contains duplicate plugin \"{}\"", name));
    }
    auto latest = catalog.LatestVersionInfo(name, platform);
    if (!latest) return base::Fail(latest.error());
    if (auto admissible = latest->Entry.ValidateAutostartMetadata(name); !admissible) {
      return base::Fail(admissible.error());
    }
    entries.emplace(name, CapabilitiesOf(latest->Entry));
  }
  // The stages build on one another: requirements are resolved through the capability map, so its
  // conflicts are reported first, and unmet requirements are reported before the sort looks for a
  // cycle. Only whether an order exists matters here; the order itself is thrown away.
  CapabilityMap capabilities = buildCapabilityMap(entries);
  if (auto conflict = firstGraphError(capabilities.conflicts)) return base::Fail(*conflict);
  DependencyGraphResult graph = buildDependencyGraph(entries, capabilities);
  if (auto unmet = firstGraphError(graph.errors)) return base::Fail(*unmet);
  if (auto sorted = topologicalSort(graph.graph); !sorted) return base::Fail(sorted.error());
  return {};
}

CatalogCheck::CatalogCheck(std::shared_ptr<core::MessageBus> bus,
                           std::shared_ptr<const PluginRepository> repository,
                           std::shared_ptr<const PluginInstaller> installer, logging::Logger logger,
                           std::shared_ptr<UpgradeDeferrals> deferrals, base::Context work)
    : bus_(std::move(bus)),
      repository_(std::move(repository)),
      installer_(std::move(installer)),
      logger_(std::move(logger)),
      deferrals_(std::move(deferrals)),
      work_(std::move(work)) {}

std::vector<std::string> CatalogCheck::AutostartMembers(
    const shared::RepoIndex& catalog, const std::vector<std::string>& roster) const {
  std::vector<std::string> members;
  for (const auto& name : roster) {
    auto latest = catalog.LatestVersionInfo(name, kPluginPlatform);
    // A plugin the catalog cannot resolve stays in the list, so that the validation reports it
    // instead of passing over it.
    if (!latest || latest->Entry.StartMode != kOnDemandStartMode) {
      members.push_back(name);
      continue;
    }
    // The set lives as long as this object and is keyed by name and version: a conversion to 2.0
    // is logged on the first check and not on later ones, while a later 2.1 would be logged again.
    // The methods are const, so the lock is what keeps concurrent checks from corrupting the set.
    base::MutexLock lock(noted_mu_);
    if (conversions_noted_.emplace(name, latest->Version).second) {
      logger_.Info("autostart plugin converts to on-demand", "plugin", name, "target_version",
                   latest->Version);
    }
  }
  return members;
}

// Looks for the completion marker in the version's own directory, such as app/1.0 under the plugin
// directory. An active pointer naming the version does not prove that its installation was
// finished.
bool CatalogCheck::VersionComplete(const std::string& name, const std::string& version) const {
  return shared::HasInstallComplete(base::PathJoin(installer_->pluginDir(), name, version));
}

base::Result<> CatalogCheck::checkAndInstallPluginsWithBehavior(
    const base::Context& ctx, UpgradeBehavior behavior,
    const std::vector<std::string>& roster) const {
  logger_.Debug("checking plugins with behavior", "behavior", String(behavior));
  // Without a catalog the check ends here, before any parked upgrade is dropped or any plugin
  // touched.
  auto catalog = repository_->fetchVerifiedRepoIndex(ctx);
  if (!catalog) return base::Fail(base::Wrap(catalog.error(), "failed to fetch repo index"));
  // Comes before the examination, so that checkPluginWithBehavior meets only parked upgrades that
  // the catalog still supports.
  if (deferrals_) dropWithdrawnParkedUpgrades(*catalog);
  std::optional<base::Error> result;
  // Stored first, the roster's error takes precedence over a plugin failure found below.
  if (auto valid = validateCatalogAutostartClosure(*catalog, AutostartMembers(*catalog, roster),
                                                   kPluginPlatform);
      !valid) {
    result = valid.error();
  }
  for (const auto& name : roster) {
    // Tested before each plugin. A stop replaces an error kept so far, and it also skips the
    // discarding of restored parked upgrades at the end, which is right only after a full pass.
    if (auto stopped = work_.Err()) return base::Fail(*stopped);
    auto latest = catalog->LatestVersionInfo(name, kPluginPlatform);
    if (!latest) {
      if (!result) result = latest.error();
      continue;
    }
    // The entry's autostart metadata picks the route. An admissible entry is handled as resident;
    // for any other, the last argument tells whether the entry is on-demand, which permits a
    // conversion, or was refused for another reason, in which case a running instance is left
    // alone.
    auto checked =
        latest->Entry.ValidateAutostartMetadata(name)
            ? checkPluginWithBehavior(name, *catalog, behavior)
            : checkNonResidentPluginWithBehavior(name, *catalog, behavior,
                                                 latest->Entry.StartMode == kOnDemandStartMode);
    if (!checked && CountsAsFailure(name, checked.error())) {
      logger_.Error("failed to check plugin", "plugin", name, "error", checked.error());
      if (!result) result = checked.error();
    }
  }
  const std::set<std::string> listed(roster.begin(), roster.end());
  for (const auto& [name, plugin] : catalog->Plugins) {
    if (auto stopped = work_.Err()) return base::Fail(*stopped);
    // Roster plugins were examined above and are not examined twice. A plugin that offers nothing
    // for this platform is passed over without a log line.
    if (listed.contains(name) || !plugin.Platforms.contains(std::string(kPluginPlatform))) continue;
    if (auto latest = catalog->LatestVersionInfo(name, kPluginPlatform); !latest) {
      logger_.Error("failed to resolve non-resident plugin", "plugin", name, "error",
                    latest.error());
      continue;
    }
    // Passing false means that a plugin outside the roster is not converted while it runs.
    if (auto checked = checkNonResidentPluginWithBehavior(name, *catalog, behavior, false);
        !checked && CountsAsFailure(name, checked.error())) {
      logger_.Error("failed to check on-demand plugin", "plugin", name, "error", checked.error());
    }
  }
  // Every plugin has been examined against the catalog: what an earlier agent parked and no
  // examination parked again is over.
  if (deferrals_) deferrals_->discardRestoredParkedUpgrades();
  if (result) return base::Fail(*result);
  return {};
}

bool CatalogCheck::CountsAsFailure(const std::string& name, const base::Error& error) const {
  // Once the work has ended, an error is put down to the stop whatever it says, and is neither
  // logged nor returned.
  if (work_.IsDone()) return false;
  if (base::Is(error, ErrInstallHeld)) {
    logger_.Debug("plugin install held after a failed attempt", "plugin", name, "error", error);
    return false;
  }
  return true;
}

void CatalogCheck::dropWithdrawnParkedUpgrades(const shared::RepoIndex& catalog) const {
  for (const pendingDeferral& parked : deferrals_->parkedUpgrades()) {
    bool listed = false;
    if (auto plugin = catalog.Plugins.find(parked.Plugin); plugin != catalog.Plugins.end()) {
      auto platform = plugin->second.Platforms.find(std::string(kPluginPlatform));
      // A missing plugin, a missing platform and a missing version all leave this false and lead
      // to the same drop.
      listed = platform != plugin->second.Platforms.end() &&
               platform->second.Versions.contains(parked.TargetVersion);
    }
    if (!listed) {
      deferrals_->dropParkedUpgrade(parked,
                                    "the signed catalog no longer lists the target version");
      continue;
    }
    auto latest = catalog.LatestVersionInfo(parked.Plugin, kPluginPlatform);
    // The target can still be listed while the latest version has moved back. With 1.1 running and
    // a latest of 1.1, the comparison gives 0 and the upgrade is dropped; with 1.0 running it is
    // above 0 and the upgrade stays parked. If the latest version cannot be resolved, nothing is
    // dropped.
    if (latest && shared::CompareVersions(latest->Version, parked.RunningVersion) <= 0) {
      deferrals_->dropParkedUpgrade(
          parked, "the signed catalog's latest version is not newer than the running version");
    }
  }
}

base::Result<> CatalogCheck::checkPluginWithBehavior(const std::string& name,
                                                     const shared::RepoIndex& catalog,
                                                     UpgradeBehavior behavior) const {
  auto latest = catalog.LatestVersionInfo(name, kPluginPlatform);
  if (!latest) return base::Fail(base::Wrapf(latest.error(), "plugin {}", name));
  if (auto checked = checkPluginName(name); !checked) return checked;
  auto pointer = shared::ReadVersionPointer(base::PathJoin(installer_->pluginDir(), name),
                                            shared::kActiveVersionFile);
  // The runtime is asked only when there is no pointer, so a plugin with a pointer costs no query
  // at this point.
  std::optional<std::string> current =
      pointer ? std::optional(*pointer) : getRunningPluginVersion(*bus_, name, logger_);
  // The sweep re-examines what blocks it; a newer latest version replaces the target below.
  if (auto parked = deferrals_ ? deferrals_->parkedUpgradeOf(name) : std::nullopt;
      parked && parked->TargetVersion == latest->Version) {
    logger_.Debug("plugin upgrade to the latest version is parked", "plugin", name,
                  "running_version", parked->RunningVersion, "target_version",
                  parked->TargetVersion);
    return {};
  }
  // Tested before the behavior is looked at, so a missing plugin is installed under kMissed too.
  if (!current) {
    logger_.Debug("plugin is missing, installing version", "plugin", name, "version",
                  latest->Version);
    return installer_->installPlugin(name, latest->Version, latest->Entry);
  }
  const int order = shared::CompareVersions(*current, latest->Version);
  // An equal version is enough only with the completion marker; otherwise the same version is
  // installed again, whatever the behavior.
  if (order == 0) {
    if (VersionComplete(name, *current)) {
      logger_.Debug("plugin is up to date", "plugin", name, "current_version", *current);
      return {};
    }
    logger_.Warn("plugin version matches but install incomplete, reinstalling", "reason",
                 "active version directory lacks the installation completion marker", "action",
                 "automatic reinstall is starting before the plugin launches", "plugin", name,
                 "version", latest->Version);
    return installer_->installPlugin(name, latest->Version, latest->Entry);
  }
  // With 1.2 installed and 1.1 in the catalog nothing changes, and the check still counts as
  // successful.
  if (order > 0) {
    logger_.Info("installed version ahead of catalog; auto-downgrade refused", "plugin", name,
                 "current_version", *current, "catalog_version", latest->Version);
    return {};
  }
  // From here on the installed version is behind the catalog. kMissed stops at this point: it
  // fills in what is missing or incomplete but does not move a plugin from 1.0 to 1.1.
  if (behavior == UpgradeBehavior::kMissed) {
    logger_.Debug("plugin has update available but skipping upgrade", "plugin", name,
                  "current_version", *current, "latest_version", latest->Version, "behavior",
                  String(behavior));
    return {};
  }
  // Without deferrals the runtime is not asked again, and the new version is installed directly
  // below.
  if (deferrals_) {
    if (auto running = getRunningPluginVersion(*bus_, name, logger_)) {
      logger_.Debug("plugin needs update and is running, using safe upgrade", "plugin", name,
                    "current_version", *current, "latest_version", latest->Version);
      // The upgrade runs first, being an argument of the call; notePostponement then turns its
      // outcome into the result of this check.
      return deferrals_->notePostponement(
          name, latest->Version,
          upgradeRunningPlugin(*deferrals_, *installer_, name, *current, latest->Version,
                               latest->Entry));
    }
  }
  logger_.Debug("plugin needs update and is not running, installing directly", "plugin", name,
                "current_version", *current, "latest_version", latest->Version);
  return installer_->installPlugin(name, latest->Version, latest->Entry);
}

base::Result<> CatalogCheck::checkNonResidentPluginWithBehavior(const std::string& name,
                                                                const shared::RepoIndex& catalog,
                                                                UpgradeBehavior behavior,
                                                                bool roster_on_demand) const {
  auto latest = catalog.LatestVersionInfo(name, kPluginPlatform);
  if (!latest) return base::Fail(base::Wrapf(latest.error(), "plugin {}", name));
  if (auto checked = checkPluginName(name); !checked) return checked;
  auto pointer = shared::ReadVersionPointer(base::PathJoin(installer_->pluginDir(), name),
                                            shared::kActiveVersionFile);
  // Asked even when there is a pointer, unlike in the roster check, because a running instance
  // decides the outcome further down.
  std::optional<std::string> running = getRunningPluginVersion(*bus_, name, logger_);
  if (!pointer && !running) return installer_->installPlugin(name, latest->Version, latest->Entry);
  const std::string current = pointer ? *pointer : *running;
  if (shared::CompareVersions(current, latest->Version) > 0) {
    logger_.Info("installed version ahead of catalog; auto-downgrade refused", "plugin", name,
                 "current_version", current, "catalog_version", latest->Version);
    return {};
  }
  // An equal version goes on under kMissed, so that an incomplete installation can still be
  // repaired; a move from 1.0 to 2.0 is skipped.
  if (behavior == UpgradeBehavior::kMissed && current != latest->Version) return {};
  // A roster plugin that became on-demand while running changes its start mode only in a
  // reconcile pass (the form with deferrals); any other running non-resident plugin is left alone.
  if (running && roster_on_demand && deferrals_) {
    // Takes the version that runs, not the pointer's, since the instance is what has to be
    // stopped. Only a failure of the conversion is passed on.
    auto converted = reconcileRunningNotDesired(*deferrals_, *installer_, name, *running,
                                                latest->Version, &latest->Entry, true);
    if (!converted) return base::Fail(converted.error());
    return {};
  }
  // Holds for an outdated or incomplete version as well: it is not replaced while an instance
  // runs.
  if (running) {
    logger_.Debug("non-resident plugin is running, left as it is", "plugin", name,
                  "roster_on_demand", roster_on_demand);
    return {};
  }
  // Nothing runs at this point, so a version that is behind or lacks its marker can be installed
  // directly.
  if (current == latest->Version && VersionComplete(name, current)) return {};
  return installer_->installPlugin(name, latest->Version, latest->Entry);
}

}  // namespace belmoric::plugin_manager
