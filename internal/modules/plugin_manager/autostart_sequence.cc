/*
 * Turns a list of plugin names into one ordered start request to the plugin runtime and judges the
 * reply. Under the reconcile lock, the sequence takes the roster in force, resolves each name
 * against the store on disk, orders the resolved plugins by capability, records them in the shared
 * tracking and then sends the request. A plugin that cannot be resolved or ordered is logged and
 * left out, and the rest go on. An error is returned for a failed ordering, a cancelled context, a
 * failed encoding or request, or a plugin the runtime reports as failed; a reply that cannot be
 * decoded is only logged.
 */
#include "internal/modules/plugin_manager/autostart_sequence.h"

#include <set>
#include <utility>

#include "internal/base/file_path.h"
#include "internal/base/go_quote.h"
#include "internal/base/gojson.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {

namespace {

// Prefers the version in the active pointer and falls back to the one RecoverActiveVersion finds
// in `dir`. `name` serves only to label the log record.
base::Result<std::string> ActiveVersion(const std::string& dir, const std::string& name,
                                        const logging::Logger& logger) {
  if (auto pointer = shared::ReadVersionPointer(dir, shared::kActiveVersionFile)) return *pointer;
  auto recovered = shared::RecoverActiveVersion(dir);
  if (!recovered) return base::Fail(base::Wrap(recovered.error(), "no installed version found"));
  // A failed write is logged and not returned: the recovered version is already known, so this
  // start can go on. While the pointer stays unreadable, the next call recovers again.
  if (auto written = shared::WriteVersionPointer(dir, shared::kActiveVersionFile, *recovered);
      !written) {
    logging::LogDegradation(
        logger, "recovered plugin version pointer not written",
        "active version metadata could not be restored from the installed version",
        "plugin recovery continues without a durable active pointer; verify directory "
        "permissions",
        "recovered plugin version pointer failure details", written.error(), "plugin", name);
  }
  return *recovered;
}

// The first check that fails ends the resolution, and its error becomes the reason logged for the
// plugin. With `store` pointing at 1.10, the version directory is `plugin_dir`/store/1.10 and the
// executable is the manifest's entrypoint below it.
base::Result<PluginStartInfo> Resolve(const std::string& plugin_dir, const std::string& name,
                                      const logging::Logger& logger) {
  // Has to come before the name is joined to a path: a name such as `../etc` would otherwise lead
  // out of `plugin_dir`.
  if (auto checked = checkPluginName(name); !checked) return base::Fail(checked.error());
  const std::string dir = base::PathJoin(plugin_dir, name);
  auto version = ActiveVersion(dir, name, logger);
  if (!version) return base::Fail(version.error());
  const std::string version_dir = base::PathJoin(dir, *version);
  // A pointer does not prove that the install was finished, so a directory without the marker is
  // refused before its manifest is read.
  if (!shared::HasInstallComplete(version_dir)) {
    return base::Fail(base::Error("install incomplete (missing install.complete marker)"));
  }
  auto manifest = shared::ParsePackageManifest(base::PathJoin(version_dir, "manifest.yaml"));
  if (!manifest) return base::Fail(base::Wrap(manifest.error(), "manifest missing or invalid"));
  // Built just to run ValidateAutostartMetadata on the manifest's start mode and capabilities.
  // Package and SHA256 stay empty, so this check says nothing about the package contents. A
  // manifest with start mode `on-demand` is refused here.
  const shared::RepoVersion lifecycle{.Package = {},
                                      .SHA256 = {},
                                      .StartMode = manifest->StartMode,
                                      .Provides = manifest->Provides,
                                      .Requires = manifest->Requires};
  if (auto admissible = lifecycle.ValidateAutostartMetadata(name); !admissible) {
    return base::Fail(base::Wrap(admissible.error(), "manifest is not autostart-admissible"));
  }
  // The manifest must name the plugin and version of the directory it lies in. If store/1.10 is
  // copied to store/9.9 and the pointer set to 9.9, the copy still says 1.10 and is refused.
  if (manifest->PluginName != name || manifest->PluginVersion != *version) {
    return base::Fail(base::Errorf("manifest identity mismatch: got {}/{}", manifest->PluginName,
                                   manifest->PluginVersion));
  }
  // The same rule as the restart blocker's, so that whatever autostart starts can be stopped.
  if (manifest->Platform != kPluginPlatform) {
    return base::Fail(base::Errorf("manifest platform {} does not match {}",
                                   base::GoQuote(manifest->Platform),
                                   base::GoQuote(kPluginPlatform)));
  }
  // Braced initialisers are evaluated in the order written, so ExecutablePath reads the entrypoint
  // before the last field moves the manifest away. Keep Manifest last.
  return PluginStartInfo{.Name = name,
                         .Version = *version,
                         .ExecutablePath = base::PathJoin(version_dir, manifest->Entrypoint),
                         .Manifest = std::move(*manifest)};
}

// Null counts as an empty list. A single item that is not a string rejects the whole list, so the
// caller never gets part of one.
base::Result<std::vector<std::string>> StringList(const nlohmann::json& value) {
  std::vector<std::string> list;
  if (value.is_null()) return list;
  if (!value.is_array()) return base::Fail(base::Error("\"started\" is not a list"));
  for (const auto& item : value) {
    if (!item.is_string()) return base::Fail(base::Error("\"started\" holds a non-string"));
    list.push_back(item.get<std::string>());
  }
  return list;
}

// Follows the same rules as StringList for an object of plugin name to error text. The map sorts
// by name, which StartAutostartSequence relies on when it picks the failure to return.
base::Result<std::map<std::string, std::string>> StringMap(const nlohmann::json& value) {
  std::map<std::string, std::string> map;
  if (value.is_null()) return map;
  if (!value.is_object()) return base::Fail(base::Error("\"failed\" is not an object"));
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return base::Fail(base::Error("\"failed\" holds a non-string"));
    map.emplace(key, item.get<std::string>());
  }
  return map;
}

}  // namespace

// Puts each distinct name into exactly one of the two maps; a plugin that fails does not end the
// loop. The roster's order is not kept: web, auditor, store, web gives a `resolved` that iterates
// as auditor, store, web.
ResolvedPlugins resolvePluginsToStart(const std::string& plugin_dir,
                                      const std::vector<std::string>& names,
                                      const logging::Logger& logger) {
  ResolvedPlugins result;
  std::set<std::string> seen;
  for (const auto& name : names) {
    // `insert` reports false for a name already seen, so a repeated name is neither resolved nor
    // logged twice.
    if (!seen.insert(name).second) continue;
    auto info = Resolve(plugin_dir, name, logger);
    if (info) {
      result.resolved.emplace(name, std::move(*info));
    } else {
      result.unresolved.emplace(name, info.error());
    }
  }
  return result;
}

// Reduces each manifest to what the ordering needs. An absent Provides or Requires becomes an
// empty list, so a plugin that declares neither still gets its row.
CapabilityTable capabilitiesOf(const std::map<std::string, PluginStartInfo>& plugins) {
  CapabilityTable table;
  for (const auto& [name, info] : plugins) {
    table.emplace(name,
                  PluginCapabilities{
                      .provides = info.Manifest.Provides.value_or(std::vector<std::string>{}),
                      .requires_ = info.Manifest.Requires.value_or(std::vector<std::string>{})});
  }
  return table;
}

// The array carries the start order, the object the version to run for each name. Order store, web
// with versions 1.10 and 2.0 gives
// {"ordered_names":["store","web"],"versions":{"store":"1.10","web":"2.0"}}.
base::Result<std::string> encodeAutostartRequest(
    const std::vector<std::string>& ordered, const std::map<std::string, std::string>& versions) {
  nlohmann::json request = nlohmann::json::object();
  // Setting an empty array here, and an empty object below, makes empty input encode as [] and {};
  // with the loops alone the keys would be missing.
  request["ordered_names"] = nlohmann::json::array();
  for (const auto& name : ordered)
    request["ordered_names"].push_back(name);
  request["versions"] = nlohmann::json::object();
  for (const auto& [name, version] : versions)
    request["versions"][name] = version;
  return base::gojson::Encode(request);
}

// Both keys are optional and unknown ones are ignored. A payload of null reads as nothing started
// and nothing failed, while any other non-object, or a wrong type under either key, is an error.
base::Result<AutostartResult> decodeAutostartResult(std::string_view payload) {
  auto decoded = base::gojson::Decode(payload);
  if (!decoded) return base::Fail(decoded.error());
  AutostartResult result;
  if (decoded->is_null()) return result;
  if (!decoded->is_object()) return base::Fail(base::Error("autostart result is not an object"));
  if (auto started = decoded->find("started"); started != decoded->end()) {
    auto list = StringList(*started);
    if (!list) return base::Fail(list.error());
    result.started = std::move(*list);
  }
  if (auto failed = decoded->find("failed"); failed != decoded->end()) {
    auto map = StringMap(*failed);
    if (!map) return base::Fail(map.error());
    result.failed = std::move(*map);
  }
  return result;
}

AutostartSequence::AutostartSequence(std::shared_ptr<core::MessageBus> bus, std::string plugin_dir,
                                     std::vector<std::string> start_roster,
                                     LiveRosterSource live_roster,
                                     std::shared_ptr<AutostartTracking> tracking,
                                     ReconcileLock& reconcile_lock, logging::Logger logger)
    : bus_(std::move(bus)),
      plugin_dir_(std::move(plugin_dir)),
      start_roster_(std::move(start_roster)),
      live_roster_(std::move(live_roster)),
      tracking_(std::move(tracking)),
      reconcile_lock_(reconcile_lock),
      logger_(std::move(logger)) {}

// An empty roster, no resolved plugin and an empty order all return success without sending a
// request, so the caller can tell them from a real start only by the log.
base::Result<> AutostartSequence::StartAutostartSequence(const base::Context& ctx) const {
  // Taken before the roster is read and held until return, including the wait for the reply, which
  // may last up to kStartAllOrderedTimeout (300 seconds).
  ReconcileGuard lock(reconcile_lock_, "autostart sequence");
  logger_.Debug("starting sequence...");
  // Every "autostart.begin" (also after each resume) starts what the list holds now: the
  // start-time roster would bring back plugins that a pass stopped and forgot.
  const std::vector<std::string> roster = effectiveAutostart(live_roster_, start_roster_);
  if (roster.empty()) {
    logger_.Debug("no plugins configured.");
    return {};
  }
  ResolvedPlugins plugins = resolvePluginsToStart(plugin_dir_, roster, logger_);
  for (const auto& [name, error] : plugins.unresolved) {
    logging::LogDegradation(logger_, "plugin not selected for startup",
                            "configured plugin could not be resolved to a runnable version",
                            "repair plugin installation or repository availability, then retry "
                            "startup",
                            "plugin startup selection failure details", error, "plugin", name);
  }
  if (plugins.resolved.empty()) {
    logger_.Warn("no configured plugins resolved for startup", "reason",
                 "every requested plugin was missing, incomplete, or unavailable", "action",
                 "repair plugin installations or repository access, then retry startup");
    return {};
  }
  // Only resolved plugins take part, so a sound plugin can still be skipped: if `store` did not
  // resolve, `web` finds no provider for the capability it requires. Skipped plugins are logged
  // below and do not fail the run; an error here does.
  auto order = computePluginStartOrder(capabilitiesOf(plugins.resolved), logger_);
  if (!order) {
    logger_.Error("dependency resolution failed", "error", order.error());
    return base::Fail(base::Wrap(order.error(), "dependency resolution failed"));
  }
  for (const auto& [name, reason] : order->skipped) {
    logging::LogDegradation(logger_, "plugin not started because dependency is unavailable",
                            "plugin dependency resolution did not produce a runnable order",
                            "install or repair the required dependency, then retry startup",
                            "plugin dependency resolution failure details", reason, "plugin", name);
  }
  logger_.Debug("computed plugin start order", "requested", roster, "ordered", order->order,
                "skipped_resolve", static_cast<int64_t>(plugins.unresolved.size()), "skipped_deps",
                static_cast<int64_t>(order->skipped.size()));
  // An empty order cannot be asked for: the runtime reads it as "start your whole default list".
  if (order->order.empty()) {
    logger_.Warn("no configured plugins ordered for startup", "reason",
                 "every resolved plugin was skipped by dependency resolution", "action",
                 "install or repair the required dependencies, then retry startup");
    return {};
  }
  // The last point where cancelling has an effect, since the request below is not given `ctx`.
  // Checking before trackAutostarted leaves the tracking untouched by a cancelled run.
  if (auto err = ctx.Err()) {
    logger_.Debug("autostart sequence cancelled.");
    return base::Fail(*err);
  }
  // Sends the versions that were checked above along with the names. `at` throws for a name
  // outside `resolved`, so the order must hold only names from the table passed in.
  std::map<std::string, std::string> versions;
  for (const auto& name : order->order)
    versions.emplace(name, plugins.resolved.at(name).Version);
  auto payload = encodeAutostartRequest(order->order, versions);
  if (!payload) {
    return base::Fail(base::Wrap(payload.error(), "failed to marshal autostart request"));
  }
  // Tracked before sending, not after the reply: a request that fails or times out may still have
  // started plugins, and takeDelisted could not report them later if they were unknown.
  tracking_->trackAutostarted(order->order);
  logger_.Debug("sending start_all_ordered request", "ordered", order->order);
  core::RpcReply reply =
      bus_->Request(std::string(core::kPluginControlExchange), "start_all_ordered",
                    std::string(kRequestSource), {}, *payload, kStartAllOrderedTimeout);
  if (!reply.ok()) return base::Fail(base::Wrap(*reply.error, "start_all_ordered RPC failed"));
  auto result = decodeAutostartResult(reply.payload);
  // An unreadable reply tells neither success nor failure, so the run ends without an error and
  // the plugins stay tracked.
  if (!result) {
    logging::LogDegradation(logger_, "plugin autostart result rejected",
                            "plugin runtime returned an invalid autostart-result payload",
                            "result was ignored; inspect plugin runtime protocol health",
                            "plugin autostart result decode failure details", result.error());
    return {};
  }
  logger_.Info("autostart complete", "started", result->started, "failed_count",
               static_cast<int64_t>(result->failed.size()));
  // Logs each failure, because the returned error can name just one.
  for (const auto& [name, error] : result->failed) {
    logger_.Error("plugin failed to start", "plugin", name, "error", error);
  }
  if (result->failed.empty()) return {};
  // Of several failures the smallest name is reported, so the error does not change between runs.
  const auto& [name, error] = *result->failed.begin();
  return base::Fail(base::Errorf("plugin startup sequence failed at plugin {}: {}", name, error));
}

}  // namespace belmoric::plugin_manager
