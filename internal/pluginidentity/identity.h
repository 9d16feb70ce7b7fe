#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace belmoric::pluginidentity {

// Every failure of Format and Parse is this error or wraps it.
inline const base::Error ErrInvalidPluginInstanceIdentity("invalid plugin instance identity");

// A plugin instance identity taken apart.
struct ParsedIdentity {
  std::string plugin_name;
  std::string instance;
};

// "<plugin name>.<instance>" when both are segments; otherwise ErrInvalidPluginInstanceIdentity
// itself, unwrapped.
base::Result<std::string> Format(std::string_view plugin_name, std::string_view instance);

// Splits an identity at its one "."; a malformed one fails with
// "invalid plugin instance identity: <identity quoted>", wrapping ErrInvalidPluginInstanceIdentity.
base::Result<ParsedIdentity> Parse(std::string_view identity);

// True when `identity` is well formed and names exactly the plugin `plugin_name`.
bool BelongsTo(std::string_view identity, std::string_view plugin_name);

// A segment: non-empty, only ASCII letters, digits, "-" and "_".
bool validSegment(std::string_view text);

}  // namespace belmoric::pluginidentity
