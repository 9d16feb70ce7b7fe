/*
 * Decides whether a key in the agent's own sections is a known setting and words a hint for one
 * that is not. The known names are the leaves of the built-in defaults in those sections plus a
 * fixed list of names without a default. They are collected once and then serve both the exact
 * check and the search for the nearest name.
 */
#include "internal/config/known_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "internal/base/go_quote.h"
#include "internal/config/defaults.h"
#include "internal/config/key_store.h"
#include "internal/config/text.h"

namespace belmoric::config {
namespace {

// The trailing dots make these match whole parts: "agents.x" is outside, and so is the bare key
// "agent".
constexpr std::array<std::string_view, 4> kAgentSections = {"agent.", "logging.",
                                                            "plugin_lifecycle.", "power_events."};

// The part of a name that any one key part may take.
constexpr std::string_view kAnyClass = "<class>";
// The known setting below which every key is known: the levels of named components.
constexpr std::string_view kComponentLevels = "logging.components";

// Read or recorded by the agent without a built-in default.
constexpr std::string_view kWithoutDefault[] = {
    "agent.version",
    "agent.config_override_file_path",
    "agent.log_file_path",
    "agent.plugin_manifest_url",
    "agent.plugin_repo_public_key",
    "agent.plugin_repo_ca_file",
    "agent.plugin_check_interval",
    "agent.plugin_upgrade_before_start",
    "agent.plugin_upgrade_after_start",
    "agent.plugin_download_stall_timeout",
    "agent.plugin_idle_sweep_interval",
    "agent.plugin_group_stop_grace_seconds",
    "agent.plugin_install_retry_max",
    "agent.plugin_limits.max_open_calls",
    "agent.plugin_limits.max_request_threads",
    "agent.plugin_limits.max_rpc_handlers",
    "agent.plugin_limits.max_stream_bridges",
    "agent.plugin_limits.max_stream_descriptors",
    "agent.plugin_limits.max_subscriptions",
    "agent.plugin_limits.reserved_descriptors",
    "agent.plugin_limits.stderr_bytes_per_interval",
    "agent.plugin_limits.stderr_interval_seconds",
    "agent.plugins.log_repeat_burst",
    "agent.plugins.log_repeat_interval_seconds",
    "agent.plugins.receive_reset_grace_seconds",
    "agent.plugins.receive_send_timeout_seconds",
    "agent.plugins.restart_policy",
    "agent.plugins.restart_delay_seconds",
    "agent.plugins.restart_backoff_reset_seconds",
    "agent.manifest_interval_seconds",
    "agent.manifest_connect_jitter_seconds",
    "logging.global_level",
    "logging.components",
    "logging.mute_attrs",
    "logging.debug_show_all",
    "power_events.resume.check_interval_seconds",
    "plugin_lifecycle.<class>.deferral_cap_seconds",
    "plugin_lifecycle.<class>.stop_grace_seconds",
};

std::vector<std::string> collectKnownSettingNames() {
  const KeyStore defaults = newKeyStore();
  std::vector<std::string> names;
  for (const auto& [key, value] : defaults.layer(Layer::kDefaults)) {
    // Defaults of other sections, such as "database.db_file_path", are left out, as keys there are
    // not checked.
    if (InAgentSection(key)) names.push_back(key);
  }
  names.insert(names.end(), std::begin(kWithoutDefault), std::end(kWithoutDefault));
  // std::unique removes only neighbouring duplicates, so the sort must come first. The order also
  // settles ties between equally near names.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// `name` with its "<class>" part replaced by the key's part at the same place, so that a key is
// compared with the setting of its own class.
std::string instantiate(std::string_view name, const std::vector<std::string_view>& key_parts) {
  const std::vector<std::string_view> parts = SplitAll(name, '.');
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    // For the key "plugin_lifecycle.batch.stop_grace_second" the candidate becomes
    // "plugin_lifecycle.batch.stop_grace_seconds", at distance 1. With the placeholder left in,
    // the class name would add to the distance and the hint would show "<class>". A key with too
    // few parts keeps the placeholder.
    const bool any = parts[i] == kAnyClass && i < key_parts.size() && !key_parts[i].empty();
    out += any ? key_parts[i] : parts[i];
  }
  return out;
}

bool matches(std::string_view name, std::string_view key) {
  if (name == kComponentLevels) {
    // The size test guards the index after it, and the dot keeps "logging.components_x" from
    // passing as a component.
    return key == name ||
           (key.starts_with(name) && key.size() > name.size() && key[name.size()] == '.');
  }
  const std::vector<std::string_view> parts = SplitAll(name, '.');
  const std::vector<std::string_view> key_parts = SplitAll(key, '.');
  if (parts.size() != key_parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The placeholder takes any part except an empty one, so
    // "plugin_lifecycle..stop_grace_seconds" stays unknown.
    if (parts[i] == kAnyClass ? key_parts[i].empty() : parts[i] != key_parts[i]) return false;
  }
  return true;
}

// Counts the single-character insertions, deletions and replacements that turn `a` into `b`,
// keeping one row of the table. Before row i is computed, row[j] is the distance from the first i
// - 1 characters of `a` to the first j of `b`. For "ab" and "b" the row goes from 0 1 to 1 1 and
// then 2 1, so the result is 1.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old value is saved before it is overwritten, because the next column needs it as its
      // diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

bool InAgentSection(std::string_view key) {
  const std::string lowered = ToLower(key);
  return std::any_of(kAgentSections.begin(), kAgentSections.end(),
                     [&](std::string_view section) { return lowered.starts_with(section); });
}

const std::vector<std::string>& KnownSettingNames() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; initialisation of a local static is also safe between threads.
  static const std::vector<std::string> names = collectKnownSettingNames();
  return names;
}

bool IsKnownSetting(std::string_view key) {
  const std::string lowered = ToLower(key);
  const auto& names = KnownSettingNames();
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return matches(name, lowered); });
}

// Gives nothing for a known key or one outside the agent's sections, so a result always means a
// probable typing error. "Agent.Plugin_Dri" is compared in lower case and lies 2 replacements from
// "agent.plugin_dir", which is then suggested.
std::optional<std::string> UnknownSettingText(std::string_view key) {
  if (!InAgentSection(key) || IsKnownSetting(key)) return std::nullopt;
  const std::string lowered = ToLower(key);
  const std::vector<std::string_view> key_parts = SplitAll(lowered, '.');
  std::string nearest;
  std::size_t best = std::numeric_limits<std::size_t>::max();
  for (const std::string& name : KnownSettingNames()) {
    std::string candidate = instantiate(name, key_parts);
    const std::size_t distance = editDistance(lowered, candidate);
    // The strict comparison keeps the first of equally near names, so the same key always gets the
    // same hint. `best` starts at the maximum, so the first name is always taken and `nearest` is
    // never left empty.
    if (distance < best) {
      best = distance;
      nearest = std::move(candidate);
    }
  }
  // The key is quoted as the caller wrote it, while the suggestion is in lower case.
  return fmt::format("unknown setting {} (did you mean {}?)", base::GoQuote(key),
                     base::GoQuote(nearest));
}

}  // namespace belmoric::config
