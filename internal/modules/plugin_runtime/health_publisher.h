#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/modules/plugin_runtime/health_snapshot.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/pending_upgrades.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/settings.h"

namespace belmoric::plugin_runtime {

// Publishes the runtime health snapshot on "agent-health.v1.event": at start, periodically, and
// whenever an instance or a deferred upgrade changes.
//
// healthPublishMutex_ makes the snapshots one at a time, so that published generations rise; it
// is taken before the instance table's lock and the pending upgrades' one.
class HealthPublisher {
 public:
  HealthPublisher(RuntimeEnv& env, const RuntimeSettings& settings, const InstanceTable& table,
                  const PendingUpgrades& pending)
      : env_(env), settings_(settings), table_(table), pending_(pending) {}

  // The publisher task: one snapshot at once, then one each interval until the module ends.
  void runHealthPublisher(const base::Context& ctx);
  // Builds and publishes one snapshot; nothing before Start.
  void publishHealthSnapshot() BELMORIC_EXCLUDES(healthPublishMutex_);
  // The metadata of an installed version whose manifest passes every check, else nothing.
  std::optional<PluginMetadata> trustedInstalledPluginMetadata(const std::string& name,
                                                               const std::string& version) const;

 private:
  // The installed active versions, each with the metadata it was listed with.
  std::vector<RuntimePluginHealth> installedPluginHealth(
      std::map<PluginVersionKey, PluginMetadata>& metadata) const;
  std::vector<RuntimePluginHealth> runningPluginHealth() const;

  RuntimeEnv& env_;
  const RuntimeSettings& settings_;
  const InstanceTable& table_;
  const PendingUpgrades& pending_;
  // Guards no field: it makes the snapshots one at a time.
  base::Mutex healthPublishMutex_;
  std::atomic<std::uint64_t> healthGeneration_{0};
};

}  // namespace belmoric::plugin_runtime
