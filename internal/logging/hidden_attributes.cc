#include "internal/logging/hidden_attributes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace belmoric::logging {
namespace {

enum class Visibility : bool { kHidden, kAlwaysShown };

// A key marked always shown behaves like a key that is not listed; the mark records that these
// keys were chosen to stay visible.
constexpr std::pair<std::string_view, Visibility> hiddenAttributeKeys[] = {
    {"assigned_id", Visibility::kHidden},
    {"caller", Visibility::kHidden},
    {"stack_trace", Visibility::kHidden},
    {"request_id", Visibility::kHidden},
    {"correlation_id", Visibility::kHidden},
    {"trace_id", Visibility::kHidden},
    {"span_id", Visibility::kHidden},
    {"topic", Visibility::kHidden},
    {"exchange", Visibility::kHidden},
    {"exchange_id", Visibility::kHidden},
    {"file_id", Visibility::kHidden},
    {"file_exchange_id", Visibility::kHidden},
    {"path", Visibility::kHidden},
    {"part", Visibility::kHidden},
    {"part_number", Visibility::kHidden},
    {"bridge", Visibility::kHidden},
    {"req_id", Visibility::kHidden},
    {"session", Visibility::kHidden},
    {"session_key", Visibility::kHidden},
    {"session_id", Visibility::kHidden},
    {"stream_id", Visibility::kHidden},
    {"timeout", Visibility::kHidden},
    {"participant_id", Visibility::kHidden},
    {"role", Visibility::kHidden},
    {"address", Visibility::kHidden},
    {"grpc_url", Visibility::kHidden},
    {"arg", Visibility::kHidden},
    {"args", Visibility::kHidden},
    {"shell", Visibility::kHidden},
    {"pid", Visibility::kHidden},
    {"sql", Visibility::kHidden},
    {"method", Visibility::kHidden},
    {"key", Visibility::kHidden},
    {"metadata", Visibility::kHidden},
    {"table_name", Visibility::kHidden},
    {"transaction_id", Visibility::kHidden},
    {"time", Visibility::kHidden},
    {"expires_at", Visibility::kHidden},
    {"next_check_at", Visibility::kHidden},
    {"pause_until", Visibility::kHidden},
    {"restart_count", Visibility::kHidden},
    {"restart_delay_seconds", Visibility::kHidden},
    {"restart_policy", Visibility::kHidden},
    {"restart_scheduled", Visibility::kHidden},
    {"count", Visibility::kHidden},
    {"command_type", Visibility::kHidden},
    {"full_grpc_method", Visibility::kHidden},
    {"command", Visibility::kHidden},
    {"command_id", Visibility::kHidden},
    {"size", Visibility::kHidden},
    {"header_err", Visibility::kHidden},
    {"target", Visibility::kHidden},
    {"bridge_id", Visibility::kHidden},
    {"id", Visibility::kHidden},
    {"interface", Visibility::kHidden},
    {"plugin_id", Visibility::kAlwaysShown},
    {"plugin_name", Visibility::kAlwaysShown},
    {"error", Visibility::kAlwaysShown},
    {"err", Visibility::kAlwaysShown},
};

using Entry = std::pair<std::string_view, Visibility>;

// Every key of every record is looked up here: an open-addressed table, built at compile time,
// settles most lookups with one hash of the key and one comparison. The hash reads the length and
// three characters only, which with these factors puts every listed key in its own slot.
constexpr std::size_t kSlots = 256;
static_assert(kSlots >= 2 * std::size(hiddenAttributeKeys));

constexpr std::size_t SlotOf(std::string_view key) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(key[i]); };
  const std::uint32_t hash = static_cast<std::uint32_t>(key.size()) * 31 + at(0) * 11 +
                             at(key.size() / 2) * 17 + at(key.size() - 1);
  return hash % kSlots;
}

constexpr std::array<Entry, kSlots> BuildTable() {
  std::array<Entry, kSlots> table{};
  for (const Entry& entry : hiddenAttributeKeys) {
    std::size_t slot = SlotOf(entry.first);
    while (!table[slot].first.empty())
      slot = (slot + 1) % kSlots;
    table[slot] = entry;
  }
  return table;
}

constexpr std::array<Entry, kSlots> kTable = BuildTable();

// The longest run of occupied slots a lookup may walk, checked here so that a change of the list
// or of the hash cannot quietly make lookups slow.
constexpr std::size_t LongestProbe() {
  std::size_t longest = 0;
  for (const Entry& entry : hiddenAttributeKeys) {
    std::size_t probes = 1;
    for (std::size_t slot = SlotOf(entry.first); kTable[slot].first != entry.first;
         slot = (slot + 1) % kSlots)
      ++probes;
    longest = std::max(longest, probes);
  }
  return longest;
}
static_assert(LongestProbe() == 1);

constexpr std::array<std::uint64_t, detail::kLongestHiddenKey + 1> BuildFirstChars() {
  std::array<std::uint64_t, detail::kLongestHiddenKey + 1> first{};
  for (const Entry& entry : hiddenAttributeKeys) {
    if (entry.second != Visibility::kHidden) continue;
    first[entry.first.size()] |= std::uint64_t{1} << (entry.first[0] & 63);
  }
  return first;
}

}  // namespace

constinit const std::array<std::uint64_t, detail::kLongestHiddenKey + 1>
    detail::kHiddenKeyFirstChars = BuildFirstChars();

bool detail::LookUpHiddenKey(std::string_view key) {
  for (std::size_t slot = SlotOf(key);; slot = (slot + 1) % kSlots) {
    const Entry& entry = kTable[slot];
    if (entry.first.empty()) return false;
    if (entry.first.size() == key.size() && entry.first[0] == key[0] && entry.first == key) {
      return entry.second == Visibility::kHidden;
    }
  }
}

bool RetainForwardedPluginAttribute(std::string_view key, Level level) {
  if (key == "err" || key == "error") {
    return level == kLevelError || level == kLevelDebug || level == kLevelTrace;
  }
  if (key == "stack_trace") return level == kLevelDebug || level == kLevelTrace;
  return true;
}

}  // namespace belmoric::logging
