/*
 * Checks, stores and reports five timing values, driven by one table of names, fields and ranges.
 * Validate takes the required names and the limits from the table. Apply validates first, then
 * decodes again and writes one settings key per entry. GetActual reads the same keys back, with
 * the built-in values as fallbacks.
 */
#include "internal/modules/agent_config/runtime_handler.h"

#include <map>

#include "internal/modules/agent_config/schemas.h"

namespace belmoric::agent_config {

namespace {

constexpr std::string_view kRuntimeContext = "invalid agent.runtime config JSON";

// Both limits are inclusive. A new timing needs an entry here as well as in the table that the
// decoder and encoder share.
struct Bounds {
  std::string_view member;
  std::int64_t RuntimeConfig::*field;
  std::int64_t min;
  std::int64_t max;
};

constexpr Bounds kBounds[] = {
    {"heartbeat_interval_seconds", &RuntimeConfig::HeartbeatIntervalSeconds, 5, 3600},
    {"plugin_start_timeout_seconds", &RuntimeConfig::PluginStartTimeoutSeconds, 5, 600},
    {"rpc_default_timeout_seconds", &RuntimeConfig::RpcDefaultTimeoutSeconds, 1, 300},
    {"manifest_interval_seconds", &RuntimeConfig::ManifestIntervalSeconds, 30, 3600},
    {"manifest_connect_jitter_seconds", &RuntimeConfig::ManifestConnectJitterSeconds, 0, 600},
};

std::string KeyOf(std::string_view member) {
  return "agent." + std::string(member);
}

}  // namespace

base::Result<> RuntimeHandler::Validate(std::string_view document) {
  std::vector<std::string> members;
  for (const Bounds& bounds : kBounds)
    members.emplace_back(bounds.member);
  if (auto required = requireFields(document, members); !required) {
    return base::Fail(base::Wrap(required.error(), "agent.runtime"));
  }
  auto config = ReadRecord(document, DecodeRuntimeConfig, kRuntimeContext);
  if (!config) return base::Fail(config.error());
  for (const Bounds& bounds : kBounds) {
    const std::int64_t value = (*config).*bounds.field;
    // A member given as null passes the required check and decodes to 0, which falls below every
    // minimum except the connect jitter's 0. The first entry out of range is the one reported: a
    // heartbeat of 4 gives "heartbeat_interval_seconds must be 5-3600, got 4".
    if (value < bounds.min || value > bounds.max) {
      return base::Fail(
          base::Errorf("{} must be {}-{}, got {}", bounds.member, bounds.min, bounds.max, value));
    }
  }
  return {};
}

base::Result<> RuntimeHandler::Apply(std::string_view document) {
  if (auto valid = Validate(document); !valid) return valid;
  auto config = ReadRecord(document, DecodeRuntimeConfig, kRuntimeContext);
  if (!config) return base::Fail(config.error());
  // Key order: byte order of the keys.
  std::map<std::string, std::int64_t> values;
  for (const Bounds& bounds : kBounds)
    values[KeyOf(bounds.member)] = (*config).*bounds.field;
  // Writing follows the map, so agent.manifest_connect_jitter_seconds comes before
  // agent.manifest_interval_seconds, the reverse of the table. A failed write stops the loop and
  // keeps the keys already written.
  for (const auto& [key, value] : values) {
    if (auto set = Overlay(settings_, key, value); !set) return set;
  }
  return {};
}

base::Result<std::optional<std::string>> RuntimeHandler::GetActual() {
  const RuntimeConfig defaults = defaultRuntimeConfig();
  RuntimeConfig actual;
  for (const Bounds& bounds : kBounds) {
    // The limits are not applied on this path; the value read is reported as it is.
    actual.*bounds.field = intFromConfig(settings_, KeyOf(bounds.member), defaults.*bounds.field);
  }
  return EncodeRuntimeConfig(actual);
}

std::string RuntimeHandler::Schema() {
  return RuntimeSchema();
}

}  // namespace belmoric::agent_config
