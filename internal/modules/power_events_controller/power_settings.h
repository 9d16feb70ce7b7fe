#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/key_store.h"
#include "internal/logging/logger.h"

namespace belmoric::power_events_controller {

// "power_events.<event>.<setting>".
std::string powerEventKey(std::string_view event, std::string_view setting);

// The value as a boolean: a boolean as it is, a text by Go's ParseBool words after trimming;
// anything else is logged and gives nothing.
std::optional<bool> parsePowerEventBool(const logging::Logger& logger, const std::string& key,
                                        const config::Value& value);

// The boolean setting of an event, or `fallback` when it is unset or unreadable.
bool boolPowerEventConfig(const logging::Logger& logger, std::string_view event,
                          std::string_view setting, bool fallback);

// The plugins an event leaves running: a list (its texts), or a comma-separated text.
std::vector<std::string> getKeepRunningPlugins(const logging::Logger& logger,
                                               std::string_view event);

}  // namespace belmoric::power_events_controller
