#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "internal/modules/plugin_manager/repo_index_fetch.h"
#include "internal/modules/plugin_manager/upgrade_behavior.h"
#include "internal/shared/repo_index.h"

namespace belmoric::plugin_manager {

// The version the plugin runtime reports for a running instance of `name`; none when it runs no
// such instance, cannot be asked, or reports no version.
std::optional<std::string> getRunningPluginVersion(core::MessageBus& bus, const std::string& name,
                                                   const logging::Logger& logger);

// The first reason the roster cannot be started from the catalog's entries: an empty or repeated
// name, a plugin without an admissible autostart entry, a capability conflict or unmet
// requirement (for the smallest plugin name), or a cycle.
base::Result<> validateCatalogAutostartClosure(const shared::RepoIndex& catalog,
                                               const std::vector<std::string>& roster,
                                               std::string_view platform);

class UpgradeDeferrals;

// Brings the store in line with the signed catalog. Without `deferrals` it serves the check before
// the plugin runtime starts: no plugin can be running yet, so a version behind the catalog is
// replaced directly and a running non-resident plugin is only left alone. With them, a running
// plugin behind the catalog is upgraded in place (or its upgrade parked), a running roster
// plugin whose entry became on-demand is converted, and a parked upgrade whose target the catalog
// no longer offers is dropped. Once `work` has ended no further plugin is examined.
//
// A plugin whose upgrade to the catalog's latest version is parked is left to the sweep, which
// weighs what blocks it. An upgrade postponed because its new pointer cannot be written, and an
// install held after a failed attempt, are no failures of the check: the first says so once per
// plugin and cause (UpgradeDeferrals::notePostponement), the second in the roster's rejection.
class CatalogCheck {
 public:
  CatalogCheck(std::shared_ptr<core::MessageBus> bus,
               std::shared_ptr<const PluginRepository> repository,
               std::shared_ptr<const PluginInstaller> installer, logging::Logger logger,
               std::shared_ptr<UpgradeDeferrals> deferrals = nullptr,
               base::Context work = base::Context::Background());

  // `ctx` bounds the fetch of the catalog only. The result is the roster's validation error,
  // else the first failure of a roster plugin; failures of other catalog plugins are logged.
  base::Result<> checkAndInstallPluginsWithBehavior(const base::Context& ctx,
                                                    UpgradeBehavior behavior,
                                                    const std::vector<std::string>& roster) const;

  base::Result<> checkPluginWithBehavior(const std::string& name, const shared::RepoIndex& catalog,
                                         UpgradeBehavior behavior) const;
  base::Result<> checkNonResidentPluginWithBehavior(const std::string& name,
                                                    const shared::RepoIndex& catalog,
                                                    UpgradeBehavior behavior,
                                                    bool roster_on_demand) const;

 private:
  bool VersionComplete(const std::string& name, const std::string& version) const;
  // The roster without the plugins whose catalog entry is on-demand: those are being converted
  // (or are converted) to start per command, which is noted once per plugin and target version.
  std::vector<std::string> AutostartMembers(const shared::RepoIndex& catalog,
                                            const std::vector<std::string>& roster) const;
  // Drops each parked upgrade whose target the catalog no longer lists, or whose catalog version
  // is no longer newer than the version that runs.
  void dropWithdrawnParkedUpgrades(const shared::RepoIndex& catalog) const;
  // Whether a plugin's failure goes into the check's result: not when the check was cut short by
  // the manager's stop, nor when an earlier failure holds the install.
  bool CountsAsFailure(const std::string& name, const base::Error& error) const;

  const std::shared_ptr<core::MessageBus> bus_;
  const std::shared_ptr<const PluginRepository> repository_;
  const std::shared_ptr<const PluginInstaller> installer_;
  const logging::Logger logger_;
  const std::shared_ptr<UpgradeDeferrals> deferrals_;
  const base::Context work_;
  mutable base::Mutex noted_mu_;
  mutable std::set<std::pair<std::string, std::string>> conversions_noted_
      BELMORIC_GUARDED_BY(noted_mu_);
};

}  // namespace belmoric::plugin_manager
