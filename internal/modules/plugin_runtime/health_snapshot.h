#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/modules/plugin_runtime/control_records.h"

// The runtime health snapshot: a compact picture of every plugin that runs or is installed,
// bounded in size so that a plugin store full of capability names cannot make it unbounded.
namespace belmoric::plugin_runtime {

inline constexpr std::string_view kHealthSnapshotTopic = "runtime";
inline constexpr std::size_t kHealthSnapshotBudgetBytes = 7168;
// Capability lists beyond these bounds are not shown at all.
inline constexpr std::size_t kMaxHealthCapabilities = 8;
inline constexpr std::size_t kMaxHealthCapabilityBytes = 64;
// The only platform whose manifests are believed.
inline constexpr std::string_view kHealthPlatform = "linux_amd64";
inline constexpr std::chrono::seconds kHealthPublishInterval{300};

// One plugin entry of a snapshot.
struct RuntimePluginHealth {
  std::string name;
  std::string version;
  // "running", "draining", "impaired" or "installed".
  std::string state;
  bool rpc_healthy = false;
  std::string start_mode{};
  std::vector<std::string> provides{};
  std::optional<PendingUpgradeStatus> pending_deferred{};
  bool oversized_message = false;
};

// The start mode and capabilities of one installed version, from its trusted manifest.
struct PluginMetadata {
  std::string start_mode;
  std::vector<std::string> provides;
};
// A plugin name and version.
using PluginVersionKey = std::pair<std::string, std::string>;

// By name, version, state, then unhealthy and not oversized first.
bool healthEntryLess(const RuntimePluginHealth& a, const RuntimePluginHealth& b);

struct BoundedHealthSnapshot {
  std::string json;
  // Entries whose start mode and capabilities were left out to fit the budget.
  std::size_t stripped = 0;
  // Even without metadata the plugins did not fit: the list was published empty.
  bool fail_closed = false;
};

// The snapshot's JSON within kHealthSnapshotBudgetBytes: capability metadata is shed first from
// autostart plugins, then from on-demand ones, the largest first; when that is not enough the
// plugin list goes entirely.
base::Result<BoundedHealthSnapshot> marshalBoundedHealthSnapshot(
    std::uint64_t generation, std::int64_t observed_at_unix,
    std::vector<RuntimePluginHealth> plugins);

// At most kMaxHealthCapabilities names of at most kMaxHealthCapabilityBytes each.
bool capabilityMetadataWithinHealthBounds(const std::vector<std::string>& provides);

}  // namespace belmoric::plugin_runtime
