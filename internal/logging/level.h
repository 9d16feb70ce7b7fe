#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/logging/handler.h"

namespace belmoric::logging {

// The level of a settings text: "trace", "debug", "info", "warn", "warning" or "error", exactly
// as written (no trimming, no case folding); anything else fails with "unknown log level: %s".
base::Result<Level> parseLevel(std::string_view name);

// The level name that JSON records and forwarded entries carry: DEBUG, INFO, WARN and ERROR, and
// for any other value the nearest of those at or below it plus the signed distance (TRACE is
// DEBUG-4, DEBUG for every value below INFO).
std::string LevelName(Level level);

// The level name of text lines: as LevelName, except that TRACE has a name of its own.
std::string levelString(Level level);
// The same appended to `out`; a named level costs no string of its own.
void AppendLevelString(std::string& out, Level level);

}  // namespace belmoric::logging
