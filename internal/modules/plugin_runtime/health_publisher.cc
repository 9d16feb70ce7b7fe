/*
 * Builds a picture of the running and installed plugins and publishes it on the agent health
 * exchange. A snapshot joins two lists, the active versions found on disk and the instances in the
 * table, gives the running ones the metadata of their manifests, drops installed entries that are
 * already running, sorts the rest and encodes it within a byte budget. The publisher task does
 * this at once and then at each interval, and other callers may ask for a snapshot between those,
 * so the mutex is held from the first read to the publication.
 */
#include "internal/modules/plugin_runtime/health_publisher.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/file_path.h"
#include "internal/modules/plugin_runtime/health_snapshot.h"
#include "internal/modules/plugin_runtime/plugin_versions.h"
#include "internal/shared/file_ops.h"
#include "internal/shared/package_manifest.h"
#include "internal/shared/repo_index.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_runtime {

void HealthPublisher::runHealthPublisher(const base::Context& ctx) {
  publishHealthSnapshot();
  // Tested after the first snapshot, so a zero or negative interval still gives one snapshot and
  // just turns off the periodic ones.
  if (env_.options.health_publish_interval <= std::chrono::nanoseconds::zero()) return;
  // The wait ends with true when the module stops or the context is done, which ends the loop, and
  // with false when the interval has passed.
  while (!base::WaitAny({&env_.module_stop, &ctx.Done()},
                        base::Monotonic().After(env_.options.health_publish_interval))) {
    publishHealthSnapshot();
  }
}

void HealthPublisher::publishHealthSnapshot() {
  if (!env_.bus) return;
  // Held until the publication is over. If it covered only the counter, a snapshot with a higher
  // generation could be published before one with a lower generation.
  base::MutexLock publishing(healthPublishMutex_);
  std::map<PluginVersionKey, PluginMetadata> metadata;
  std::vector<RuntimePluginHealth> installed = installedPluginHealth(metadata);
  std::vector<RuntimePluginHealth> plugins = runningPluginHealth();

  // Asked once per version and snapshot, found or not.
  std::map<PluginVersionKey, std::optional<PluginMetadata>> resolved;
  // The installed versions seed the cache, so a running version that is also the active one needs
  // no second read of its manifest.
  for (const auto& [key, found] : metadata)
    resolved.emplace(key, found);
  std::set<PluginVersionKey> running;
  for (RuntimePluginHealth& entry : plugins) {
    PluginVersionKey key{entry.name, entry.version};
    running.insert(key);
    auto known = resolved.find(key);
    // Reached by a running version that was not listed as installed, such as 1.0 still running
    // after the active pointer moved to 2.0. A failed lookup is stored as well, and its entry is
    // published without start mode and capabilities.
    if (known == resolved.end()) {
      known =
          resolved.emplace(key, trustedInstalledPluginMetadata(entry.name, entry.version)).first;
    }
    if (known->second) {
      entry.start_mode = known->second->start_mode;
      entry.provides = known->second->provides;
    }
  }
  for (RuntimePluginHealth& entry : installed) {
    // Only the same version is dropped: with 1.0 running and 2.0 active, both are listed.
    if (!running.contains({entry.name, entry.version})) plugins.push_back(std::move(entry));
  }
  std::sort(plugins.begin(), plugins.end(), healthEntryLess);

  // The number is used up even when the encoding or the publication below fails, so receivers may
  // see gaps but no generation twice from one publisher.
  const std::uint64_t generation = ++healthGeneration_;
  const std::int64_t observed_at = std::chrono::duration_cast<std::chrono::seconds>(
                                       env_.options.wall_clock->Now().time_since_epoch())
                                       .count();
  auto snapshot = marshalBoundedHealthSnapshot(generation, observed_at, std::move(plugins));
  if (!snapshot) {
    env_.logger.Error("failed to encode runtime health snapshot", "error", snapshot.error());
    return;
  }
  if (snapshot->stripped > 0 || snapshot->fail_closed) {
    env_.logger.Warn("runtime health snapshot exceeded aggregate metadata budget", "reason",
                     "aggregate payload exceeded source budget", "action",
                     "published deterministically degraded snapshot", "budget_bytes",
                     static_cast<std::int64_t>(kHealthSnapshotBudgetBytes),
                     "metadata_entries_degraded", static_cast<std::int64_t>(snapshot->stripped),
                     "plugins_fail_closed", snapshot->fail_closed);
  }
  // A failed publication is not repeated. Each snapshot holds the full state, so the next one
  // makes up for it.
  if (auto published = env_.bus->Publish(std::string(core::kAgentHealthExchange),
                                         std::string(kHealthSnapshotTopic),
                                         std::string(kModuleName), {}, snapshot->json);
      !published) {
    env_.logger.Debug("runtime health snapshot publish failed", "error", published.error());
  }
}

std::vector<RuntimePluginHealth> HealthPublisher::runningPluginHealth() const {
  std::vector<RuntimePluginHealth> entries;
  table_.forEach([&](const PluginInstance& inst) {
    const bool healthy = inst.rpcStreamActive() && !inst.IsProcessExited();
    // Draining comes before health, so a draining instance with a live stream has the state
    // "draining" and rpc_healthy true.
    RuntimePluginHealth entry{.name = inst.PluginName,
                              .version = inst.Version,
                              .state = inst.draining() ? "draining"
                                       : healthy       ? "running"
                                                       : "impaired",
                              .rpc_healthy = healthy};
    // Looked up by plugin name alone, so two running versions of one plugin would both show the
    // same deferred upgrade.
    entry.pending_deferred = pending_.pendingUpgradeFor(inst.PluginName);
    entry.oversized_message = inst.oversizedStreamReset();
    entries.push_back(std::move(entry));
  });
  return entries;
}

std::vector<RuntimePluginHealth> HealthPublisher::installedPluginHealth(
    std::map<PluginVersionKey, PluginMetadata>& metadata) const {
  std::vector<RuntimePluginHealth> entries;
  const std::string plugin_dir = settings_.pluginDirectoryPath();
  auto listed = shared::ReadDirectory(plugin_dir);
  // A plugin directory that cannot be read gives an empty list, and the running plugins are still
  // published.
  if (!listed) return entries;
  for (const shared::DirEntry& dir : *listed) {
    if (!dir.is_dir) continue;
    auto version = shared::ReadVersionPointer(base::PathJoin(plugin_dir, dir.name),
                                              shared::kActiveVersionFile);
    // A directory without a readable active version is passed over, so at most one version per
    // plugin is listed as installed.
    if (!version || version->empty()) continue;
    auto trusted = trustedInstalledPluginMetadata(dir.name, *version);
    if (!trusted) continue;
    metadata[{dir.name, *version}] = *trusted;
    entries.push_back({.name = dir.name,
                       .version = *version,
                       .state = "installed",
                       .start_mode = trusted->start_mode,
                       .provides = trusted->provides});
  }
  return entries;
}

std::optional<PluginMetadata> HealthPublisher::trustedInstalledPluginMetadata(
    const std::string& name, const std::string& version) const {
  // The version becomes one path element below the plugin's directory and nothing else.
  if (unsafePathElement(version) || version.find('\\') != std::string::npos) return std::nullopt;
  const std::string dir = base::PathJoin(settings_.pluginDirectoryPath(), name, version);
  if (!shared::HasInstallComplete(dir)) return std::nullopt;
  auto manifest =
      shared::ParsePackageManifest(base::PathJoin(dir, std::string(shared::kManifestFileName)));
  if (!manifest) return std::nullopt;
  // The manifest has to agree with the directory it was read from and with the platform; otherwise
  // one version's metadata could appear under another's name.
  if (manifest->PluginName != name || manifest->PluginVersion != version ||
      manifest->Platform != kHealthPlatform) {
    return std::nullopt;
  }
  // This record exists only to carry the three lifecycle fields into the validation that
  // repository entries have.
  shared::RepoVersion lifecycle;
  lifecycle.StartMode = manifest->StartMode;
  lifecycle.Provides = manifest->Provides;
  lifecycle.Requires = manifest->Requires;
  if (!lifecycle.ValidateLifecycleMetadata(name)) return std::nullopt;
  std::vector<std::string> provides = manifest->Provides.value_or(std::vector<std::string>{});
  if (!capabilityMetadataWithinHealthBounds(provides)) return std::nullopt;
  // Sorted so that the order in the manifest does not show: [storage, kv] is published as kv,
  // storage.
  std::sort(provides.begin(), provides.end());
  return PluginMetadata{manifest->StartMode, std::move(provides)};
}

}  // namespace belmoric::plugin_runtime
