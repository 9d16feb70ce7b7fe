/*
 * Turns a list of plugin entries into one JSON object and shrinks it until it fits the byte
 * budget. The full list is encoded first; if it is too large, the metadata is ranked once, then
 * cleared one entry at a time with a fresh encoding after each step. If that is not enough, an
 * empty list is encoded instead. An encoding error at any step ends the call.
 */
#include "internal/modules/plugin_runtime/health_snapshot.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "internal/base/gojson.h"

namespace belmoric::plugin_runtime {

namespace {

void writeEntry(base::gojson::Writer& out, const RuntimePluginHealth& entry) {
  out.BeginObject();
  out.Key("name").String(entry.name);
  out.Key("version").String(entry.version);
  out.Key("state").String(entry.state);
  out.Key("rpc_healthy").Bool(entry.rpc_healthy);
  // An empty start mode or capability list writes no key at all, which is how clearing them saves
  // bytes.
  if (!entry.start_mode.empty()) out.Key("start_mode").String(entry.start_mode);
  if (!entry.provides.empty()) {
    out.Key("provides").BeginArray();
    for (const std::string& capability : entry.provides)
      out.String(capability);
    out.EndArray();
  }
  if (entry.pending_deferred) {
    out.Key("pending_deferred");
    writePendingUpgradeStatus(out, *entry.pending_deferred);
  }
  if (entry.oversized_message) out.Key("oversized_message").Bool(true);
  out.EndObject();
}

base::Result<std::string> encodeSnapshot(std::uint64_t generation, std::int64_t observed_at_unix,
                                         const std::vector<RuntimePluginHealth>& plugins) {
  base::gojson::Writer out;
  out.BeginObject();
  out.Key("generation").Uint(generation);
  out.Key("observed_at_unix").Int(observed_at_unix);
  out.Key("plugins").BeginArray();
  for (const RuntimePluginHealth& entry : plugins)
    writeEntry(out, entry);
  out.EndArray().EndObject();
  return std::move(out).Finish();
}

struct MetadataEntry {
  // Position in the plugin list, valid throughout the shedding because entries are cleared in
  // place and never removed.
  std::size_t index = 0;
  bool on_demand = false;
  std::size_t bytes = 0;
};

// Autostart metadata goes before on-demand metadata, larger before smaller, later before
// earlier.
std::vector<MetadataEntry> sheddingOrder(const std::vector<RuntimePluginHealth>& plugins) {
  std::vector<MetadataEntry> entries;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const RuntimePluginHealth& plugin = plugins[i];
    if (plugin.start_mode.empty() && plugin.provides.empty()) continue;
    // Any start mode other than "on-demand", an empty one included, ranks with the autostart
    // group.
    MetadataEntry entry{.index = i, .on_demand = plugin.start_mode == "on-demand"};
    // Counts only the text, not keys, quotes or commas: "on-demand" with "kv" and "storage" gives
    // 9 + 2 + 7 = 18.
    entry.bytes = plugin.start_mode.size();
    for (const std::string& capability : plugin.provides)
      entry.bytes += capability.size();
    entries.push_back(entry);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Bytes and index are swapped between the two sides to sort them downwards, while false sorts
    // before true. No two entries share an index, so there are no ties.
    return std::tuple(a.on_demand, b.bytes, b.index) < std::tuple(b.on_demand, a.bytes, a.index);
  });
  return entries;
}

}  // namespace

bool healthEntryLess(const RuntimePluginHealth& a, const RuntimePluginHealth& b) {
  // Entries that differ only in start mode, capabilities or pending upgrade compare as equivalent.
  return std::tie(a.name, a.version, a.state, a.rpc_healthy, a.oversized_message) <
         std::tie(b.name, b.version, b.state, b.rpc_healthy, b.oversized_message);
}

base::Result<BoundedHealthSnapshot> marshalBoundedHealthSnapshot(
    std::uint64_t generation, std::int64_t observed_at_unix,
    std::vector<RuntimePluginHealth> plugins) {
  BoundedHealthSnapshot bounded;
  auto encoded = encodeSnapshot(generation, observed_at_unix, plugins);
  if (!encoded) return base::Fail(encoded.error());
  if (encoded->size() <= kHealthSnapshotBudgetBytes) {
    bounded.json = std::move(*encoded);
    return bounded;
  }
  const std::vector<MetadataEntry> order = sheddingOrder(plugins);
  for (const MetadataEntry& entry : order) {
    plugins[entry.index].start_mode.clear();
    plugins[entry.index].provides.clear();
    ++bounded.stripped;
    encoded = encodeSnapshot(generation, observed_at_unix, plugins);
    if (!encoded) return base::Fail(encoded.error());
    if (encoded->size() <= kHealthSnapshotBudgetBytes) {
      bounded.json = std::move(*encoded);
      return bounded;
    }
  }
  encoded = encodeSnapshot(generation, observed_at_unix, {});
  if (!encoded) return base::Fail(encoded.error());
  bounded.json = std::move(*encoded);
  // The loop has cleared every ranked entry by now. Plugins that had no metadata are dropped too
  // but not counted.
  bounded.stripped = order.size();
  bounded.fail_closed = true;
  return bounded;
}

bool capabilityMetadataWithinHealthBounds(const std::vector<std::string>& provides) {
  // Both limits are inclusive, lengths are in bytes, and an empty list passes.
  if (provides.size() > kMaxHealthCapabilities) return false;
  return std::all_of(provides.begin(), provides.end(), [](const std::string& capability) {
    return capability.size() <= kMaxHealthCapabilityBytes;
  });
}

}  // namespace belmoric::plugin_runtime
