/*
 * Lists the configuration declarations over the bus and deletes, owner by owner, those whose
 * plugin is gone. The installed names are read first, and a sweep that cannot get them or the
 * declarations ends without deleting anything.
 */
#include "internal/modules/plugin_manager/config_janitor.h"

#include <utility>

#include "internal/configbridge/db_store.h"
#include "internal/modules/plugin_manager/installed_plugins.h"
#include "internal/modules/plugin_manager/plugin_manager.h"

namespace belmoric::plugin_manager {
namespace {

constexpr std::string_view kAgentOwnerPrefix = "agent-core:";

}  // namespace

ConfigJanitor::ConfigJanitor(std::shared_ptr<core::MessageBus> bus, std::string plugin_dir,
                             RunningCheck is_running, logging::Logger logger)
    : bus_(std::move(bus)),
      plugin_dir_(std::move(plugin_dir)),
      is_running_(std::move(is_running)),
      logger_(std::move(logger)) {}

std::optional<std::set<std::string>> ConfigJanitor::installedPluginNames() const {
  auto names = listInstalledPlugins(plugin_dir_);
  if (!names) {
    logger_.Debug("plugin directory unreadable for config sweep", "dir", plugin_dir_, "error",
                  names.error());
    return std::nullopt;
  }
  return std::move(*names);
}

void ConfigJanitor::janitorRemovedPluginConfigs() const {
  // An unreadable directory must not pass for an empty one: with an empty set, each plugin that is
  // not running at the moment would look removed and lose its configuration.
  const auto installed = installedPluginNames();
  if (!installed) return;
  const auto store = configbridge::NewDBStore(bus_, std::string(kModuleName));
  auto declarations = store->ListDeclarations();
  if (!declarations) {
    logger_.Debug("config declaration sweep skipped", "error", declarations.error());
    return;
  }
  std::set<std::string> handled;
  for (const auto& declaration : *declarations) {
    const std::string& owner = declaration.OwnerPlugin;
    if (owner.empty() || owner.starts_with(kAgentOwnerPrefix)) continue;
    // A delete covers all declarations of an owner, so three of them lead to one request. The
    // owner is recorded before the outcome is known, so a failed delete is not repeated in the
    // same sweep.
    if (!handled.insert(owner).second) continue;
    // The runtime is asked only about owners that have no directory.
    if (installed->contains(owner) || is_running_(owner)) continue;
    if (auto deleted = store->DeleteByOwner(owner); !deleted) {
      logging::LogDegradation(
          logger_, "removed plugin's config rows not deleted",
          "the config-store delete for an uninstalled plugin's declarations failed",
          "rows remain until the next reconcile pass retries",
          "config janitor delete failure details", deleted.error(), "plugin", owner);
      continue;
    }
    logger_.Info("removed plugin's config declarations deleted", "plugin", owner);
  }
}

}  // namespace belmoric::plugin_manager
