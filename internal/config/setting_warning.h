#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "internal/config/setting_values.h"
#include "internal/logging/logger.h"

namespace belmoric::config {

// The one warning for the setting `key` whose value cannot be used as its kind, so that its
// default holds: "config value is not a valid <kind>; default retained" for text that spells no
// such value, "config value has unexpected type for <kind> field, keeping default" for a value
// of another kind. The key goes in `key`, which text lines hide, and again in `setting`, which
// they show.
void WarnUnusableSetting(const logging::Logger& logger, std::string_view key,
                         const UnusableSetting& unusable);

// The value read, or nothing once the warning for it is logged.
template <class T>
std::optional<T> UsableOrWarn(const logging::Logger& logger, std::string_view key,
                              SettingRead<T> read) {
  if (read) return *std::move(read);
  WarnUnusableSetting(logger, key, read.error());
  return std::nullopt;
}

}  // namespace belmoric::config
