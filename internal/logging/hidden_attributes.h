#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/logging/handler.h"

namespace belmoric::logging {

namespace detail {

inline constexpr std::size_t kLongestHiddenKey = 32;
// For each key length, the first characters (by their low six bits) of hidden keys of that length:
// most keys of a record are not hidden, and this turns them away, inline, before any hashing.
// Keys marked always shown are left out, as they are among the most frequent keys of all.
extern const std::array<std::uint64_t, kLongestHiddenKey + 1> kHiddenKeyFirstChars;
// The probe of the table of listed keys, for the few keys the first test lets through.
bool LookUpHiddenKey(std::string_view key);

}  // namespace detail

// True for the keys that text lines leave out while attribute muting is on: identifiers,
// addresses, paths and other detail that clutters an operator's view.
inline bool IsHiddenAttributeKey(std::string_view key) {
  if (key.empty() || key.size() > detail::kLongestHiddenKey) return false;
  const std::uint64_t first_char = std::uint64_t{1} << (key[0] & 63);
  if ((detail::kHiddenKeyFirstChars[key.size()] & first_char) == 0) return false;
  return detail::LookUpHiddenKey(key);
}

// Whether the plugin runtime keeps an attribute of a plugin log line that it logs again: error
// texts only at ERROR, DEBUG and TRACE, stack traces only at DEBUG and TRACE.
bool RetainForwardedPluginAttribute(std::string_view key, Level level);

}  // namespace belmoric::logging
