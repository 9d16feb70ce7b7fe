#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/key_store.h"
#include "internal/modules/agent_config/records.h"

namespace belmoric::agent_config {

// Where the handlers read and write their keys: the process-wide configuration store, or a
// stand-in that a test wraps around it.
struct Settings {
  std::function<std::optional<config::Value>(std::string_view key)> Get;
  std::function<base::Result<>(std::string_view key, const config::Value& value)> Set;
};

// The configuration store of the process (run-time layer for Set).
Settings ProcessSettings();

// A list of strings as a copy; of a mixed list its strings in order; anything else the default
// (an empty default giving an absent list).
StringList stringSliceFromConfig(const Settings& settings, std::string_view key,
                                 const std::vector<std::string>& fallback);
// An integer as it is, a floating-point number truncated toward zero; anything else, and a number
// that no 64-bit integer holds (NaN included), the default.
std::int64_t intFromConfig(const Settings& settings, std::string_view key, std::int64_t fallback);
bool boolFromConfig(const Settings& settings, std::string_view key, bool fallback);
// The three keys of "power_events.<event>".
PowerEventPolicy powerPolicyFromConfig(const Settings& settings, std::string_view event,
                                       const PowerEventPolicy& fallback);

// Sets one key, a failure wrapped as "overlay <key>".
base::Result<> Overlay(const Settings& settings, std::string_view key, const config::Value& value);

}  // namespace belmoric::agent_config
