/*
 * Joins a plugin name and an instance into one dotted identity and takes such an identity apart
 * again. Both directions apply the same segment test, and since a segment cannot hold a dot, Parse
 * splits whatever Format returns into the same two parts. BelongsTo goes through Parse, so a
 * malformed identity belongs to no plugin.
 */
#include "internal/pluginidentity/identity.h"

#include <algorithm>

#include "internal/base/go_quote.h"

namespace belmoric::pluginidentity {

namespace {

// The ranges ignore the locale, and both bytes of a UTF-8 "ä" fall outside them.
bool SegmentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool validSegment(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), SegmentChar);
}

base::Result<std::string> Format(std::string_view plugin_name, std::string_view instance) {
  if (!validSegment(plugin_name) || !validSegment(instance)) {
    return base::Fail(ErrInvalidPluginInstanceIdentity);
  }
  std::string identity;
  identity.reserve(plugin_name.size() + 1 + instance.size());
  identity.append(plugin_name).append(".").append(instance);
  return identity;
}

base::Result<ParsedIdentity> Parse(std::string_view identity) {
  const size_t dot = identity.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view name = identity.substr(0, dot);
    // For "abc." this is substr(4) of four characters: empty rather than out of range, so the
    // segment test refuses it.
    const std::string_view instance = identity.substr(dot + 1);
    // A second "." fails the segment test of the instance part.
    if (validSegment(name) && validSegment(instance)) {
      return ParsedIdentity{std::string(name), std::string(instance)};
    }
  }
  return base::Fail(base::WrapWithMessage(
      ErrInvalidPluginInstanceIdentity,
      ErrInvalidPluginInstanceIdentity.Message() + ": " + base::GoQuote(identity)));
}

bool BelongsTo(std::string_view identity, std::string_view plugin_name) {
  auto parsed = Parse(identity);
  return parsed && parsed->plugin_name == plugin_name;
}

}  // namespace belmoric::pluginidentity
