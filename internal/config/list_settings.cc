/*
 * Picks out the list-only settings by comparing the whole lower-cased key, so keys below them do
 * not match.
 */
#include "internal/config/list_settings.h"

#include "internal/config/text.h"

namespace belmoric::config {

bool IsListOnlyKey(std::string_view key) {
  const std::string lower = ToLower(key);
  return lower == kAutostartPluginsKey || lower == kLogOutputsKey;
}

}  // namespace belmoric::config
