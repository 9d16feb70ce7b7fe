/*
 * Decides whether stopping a plugin would cut short busy work, by asking the plugin runtime over
 * the message bus what runs and how busy it is. evaluateRestartBlocker takes the running
 * inventory, reads the installed manifest of each instance, builds the dependency graph from them,
 * and then queries the plugin and its dependents one by one, keeping the strongest blocker. The
 * two kinds of question fail differently: a bad inventory, manifest or graph ends the evaluation
 * with an error, while a bad workload answer counts as idle. No state is kept between calls.
 */
#include "internal/modules/plugin_manager/restart_blocker.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/file_path.h"
#include "internal/base/go_quote.h"
#include "internal/base/gojson.h"
#include "internal/core/exchanges.h"
#include "internal/lifecyclepolicy/policy.h"
#include "internal/modules/plugin_manager/autostart_sequence.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "internal/modules/plugin_manager/version_staging.h"
#include "internal/shared/package_manifest.h"

namespace belmoric::plugin_manager {

namespace {

// Blocks for at most the query timeout per request. An evaluation sends its requests one after
// another, so its longest wait grows with the number of dependents.
core::RpcReply AskRuntime(core::MessageBus& bus, const std::string& method,
                          const std::string& payload) {
  return bus.Request(std::string(core::kPluginControlExchange), method, std::string(kRequestSource),
                     {}, payload, kRuntimeQueryTimeout);
}

// A missing field and one of another type both read as empty. getRunningPlugins then refuses an
// empty name or version, whereas an empty workload class or detail is passed on as it is.
std::string StringField(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

base::Result<std::vector<runningPlugin>> DecodeRunningPlugins(const std::string& payload) {
  auto decoded = base::gojson::Decode(payload);
  if (!decoded) return base::Fail(decoded.error());
  std::vector<runningPlugin> plugins;
  // A JSON null counts as an empty inventory, not as a malformed one.
  if (decoded->is_null()) return plugins;
  if (!decoded->is_array()) return base::Fail(base::Error("running plugins reply is not a list"));
  for (const auto& item : *decoded) {
    if (!item.is_object()) return base::Fail(base::Error("running plugin entry is not an object"));
    plugins.push_back({.Name = StringField(item, "name"), .Version = StringField(item, "version")});
  }
  return plugins;
}

// The manifest of one running instance, checked against what the runtime says it runs.
base::Result<PluginStartInfo> RunningManifest(const std::string& plugin_dir,
                                              const runningPlugin& running) {
  const std::string dir = base::PathJoin(plugin_dir, running.Name, running.Version);
  auto manifest = shared::ParsePackageManifest(base::PathJoin(dir, shared::kManifestFileName));
  if (!manifest) {
    return base::Fail(base::Wrapf(manifest.error(), "running plugin {}/{} manifest", running.Name,
                                  running.Version));
  }
  // The directory was chosen from the reported name and version, so this catches a manifest whose
  // content disagrees with the place it lies in. Without it the graph could be built from another
  // version's capabilities.
  if (manifest->PluginName != running.Name || manifest->PluginVersion != running.Version) {
    return base::Fail(base::Errorf("running plugin {}/{} manifest identity mismatch: got {}/{}",
                                   running.Name, running.Version, manifest->PluginName,
                                   manifest->PluginVersion));
  }
  if (manifest->Platform != kPluginPlatform) {
    return base::Fail(base::Errorf("running plugin {}/{} manifest platform {} does not match {}",
                                   running.Name, running.Version, base::GoQuote(manifest->Platform),
                                   base::GoQuote(kPluginPlatform)));
  }
  if (auto valid = lifecycleMetadataOf(*manifest).ValidateLifecycleMetadata(running.Name); !valid) {
    return base::Fail(base::Wrapf(valid.error(), "running plugin {}/{} manifest lifecycle metadata",
                                  running.Name, running.Version));
  }
  // Braced initializers run in order, so Entrypoint is read before the manifest is moved from;
  // Manifest has to stay the last of these fields.
  return PluginStartInfo{.Name = running.Name,
                         .Version = running.Version,
                         .ExecutablePath = base::PathJoin(dir, manifest->Entrypoint),
                         .Manifest = std::move(*manifest)};
}

}  // namespace

base::Result<std::vector<runningPlugin>> getRunningPlugins(core::MessageBus* bus) {
  if (bus == nullptr) return base::Fail(base::Error("plugin runtime is unavailable"));
  core::RpcReply reply = AskRuntime(*bus, "get_running_plugins", {});
  if (!reply.ok()) return base::Fail(base::Wrap(*reply.error, "get running plugins"));
  auto plugins = DecodeRunningPlugins(reply.payload);
  if (!plugins) return base::Fail(base::Wrap(plugins.error(), "decode running plugins"));
  std::set<std::string> seen;
  for (const auto& plugin : *plugins) {
    if (plugin.Name.empty() || plugin.Version.empty()) {
      return base::Fail(base::Error("running plugin inventory contains an empty name or version"));
    }
    // Names must be unique because evaluateRestartBlocker keys its manifests by name, where
    // emplace would silently ignore a second version.
    if (!seen.insert(plugin.Name).second) {
      return base::Fail(base::Errorf("running plugin inventory contains duplicate plugin {}",
                                     base::GoQuote(plugin.Name)));
    }
  }
  // The order also settles which plugin's manifest error is reported when several are bad.
  std::ranges::sort(*plugins, {}, &runningPlugin::Name);
  return plugins;
}

WorkloadReport queryWorkloadState(core::MessageBus* bus, const std::string& plugin,
                                  const logging::Logger& logger) {
  if (bus == nullptr) return {};
  core::RpcReply reply = AskRuntime(*bus, "get_workload_state", plugin);
  if (!reply.ok()) {
    logger.Debug("workload state query failed, treating as idle", "plugin", plugin, "error",
                 *reply.error);
    return {};
  }
  auto decoded = base::gojson::Decode(reply.payload);
  // Collects the reasons for a malformed reply so that they share one log line and one idle
  // result. An object without "busy" is not among them: it passes and reads as not busy below.
  std::optional<base::Error> invalid;
  if (!decoded) {
    invalid = decoded.error();
  } else if (!decoded->is_object()) {
    invalid = base::Error("workload state reply is not an object");
  } else if (auto busy = decoded->find("busy"); busy != decoded->end() && !busy->is_boolean()) {
    invalid = base::Error("workload state \"busy\" is not a boolean");
  }
  if (invalid) {
    logger.Debug("workload state reply invalid, treating as idle", "plugin", plugin, "error",
                 *invalid);
    return {};
  }
  auto busy = decoded->find("busy");
  return {.busy = busy != decoded->end() && busy->get<bool>(),
          .workload_class = StringField(*decoded, "class"),
          .detail = StringField(*decoded, "detail")};
}

std::vector<std::string> reverseDependencyClosure(const DependencyGraph& graph,
                                                  const std::string& plugin) {
  // Grows the set until a whole pass adds nothing, so the result does not depend on the order in
  // which the graph is visited. If b needs c, c needs d, and b is visited first, the first pass
  // for d adds c, the second adds b, and the third ends the loop.
  std::set<std::string> closure{plugin};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [member, providers] : graph) {
      if (closure.contains(member)) continue;
      if (std::ranges::any_of(providers, [&](const auto& p) { return closure.contains(p); })) {
        closure.insert(member);
        grew = true;
      }
    }
  }
  std::vector<std::string> members;
  // The starting plugin was put in the set unchecked, so one that is not in the graph is dropped
  // here. The set's order makes the result sorted.
  for (const auto& member : closure) {
    if (graph.contains(member)) members.push_back(member);
  }
  return members;
}

bool blockerMoreProtective(const restartBlocker& candidate,
                           const std::optional<restartBlocker>& current) {
  if (!current) return true;
  // Uncapped has to be compared before Cap, since an uncapped class carries a cap of zero or less
  // and would otherwise lose to a 900 s job. Between two uncapped candidates the caps are ignored
  // and the name decides.
  if (candidate.Uncapped != current->Uncapped) return candidate.Uncapped;
  if (!candidate.Uncapped && candidate.Cap != current->Cap) return candidate.Cap > current->Cap;
  return candidate.Plugin < current->Plugin;
}

base::Result<std::optional<restartBlocker>> evaluateRestartBlocker(
    core::MessageBus* bus, const std::string& plugin_dir, const std::string& plugin,
    const logging::Logger& logger, const std::optional<std::string>& stopped_version) {
  auto running = getRunningPlugins(bus);
  if (!running) return base::Fail(running.error());
  if (stopped_version && std::ranges::none_of(*running, [&](const runningPlugin& instance) {
        return instance.Name == plugin;
      })) {
    // Without this entry, a running dependent whose capability came from the stopped plugin alone
    // would fail the graph check as unmet. The added version goes through the same manifest checks
    // as the running ones, so it must be installed.
    running->push_back({.Name = plugin, .Version = *stopped_version});
  }
  std::map<std::string, PluginStartInfo> manifests;
  for (const auto& instance : *running) {
    auto info = RunningManifest(plugin_dir, instance);
    // One bad manifest fails the evaluation even if its plugin has nothing to do with the one
    // asked about, because its place in the graph cannot be known.
    if (!info) return base::Fail(info.error());
    manifests.emplace(instance.Name, std::move(*info));
  }
  const CapabilityTable table = capabilitiesOf(manifests);
  const CapabilityMap capabilities = buildCapabilityMap(table);
  // Conflicts are checked first, as the graph below is built from this capability map and needs
  // one provider per capability.
  if (auto conflict = firstGraphError(capabilities.conflicts)) return base::Fail(*conflict);
  const DependencyGraphResult graph = buildDependencyGraph(table, capabilities);
  if (auto unmet = firstGraphError(graph.errors)) return base::Fail(*unmet);
  // Only the failure matters here: the sorted order is discarded, and the call serves to detect a
  // cycle.
  if (auto sorted = topologicalSort(graph.graph); !sorted) {
    return base::Fail(base::Wrap(sorted.error(), "running plugin dependency graph"));
  }
  std::optional<restartBlocker> blocker;
  for (const auto& member : reverseDependencyClosure(graph.graph, plugin)) {
    WorkloadReport report = queryWorkloadState(bus, member, logger);
    if (!report.busy) continue;
    // The policy is looked up before the class string is moved into the candidate; the other way
    // round it would see a moved-from string.
    const auto cap = lifecyclepolicy::For(report.workload_class).DeferralCap;
    restartBlocker candidate{.Plugin = member,
                             .Class = std::move(report.workload_class),
                             .Detail = std::move(report.detail),
                             .Cap = cap,
                             .Uncapped = cap <= std::chrono::nanoseconds::zero()};
    if (blockerMoreProtective(candidate, blocker)) blocker = std::move(candidate);
  }
  // An empty optional is a success meaning that nothing busy was found, which callers must keep
  // apart from an error.
  return blocker;
}

}  // namespace belmoric::plugin_manager
