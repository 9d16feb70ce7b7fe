#pragma once

#include <string_view>

#include "internal/logging/handler.h"

namespace belmoric::logging {

// True for the keys that text lines leave out while attribute muting is on: identifiers,
// addresses, paths and other detail that clutters an operator's view.
bool IsHiddenAttributeKey(std::string_view key);

// Whether the plugin runtime keeps an attribute of a plugin log line that it logs again: error
// texts only at ERROR, DEBUG and TRACE, stack traces only at DEBUG and TRACE.
bool RetainForwardedPluginAttribute(std::string_view key, Level level);

}  // namespace belmoric::logging
