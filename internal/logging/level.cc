/*
 * Converts between numeric log levels and their names. A level that is not a named one is written
 * as a base name plus its signed distance, so no value is without a text. Text lines and JSON
 * records differ in one name, that of the trace level.
 */
#include "internal/logging/level.h"

#include <fmt/format.h>

namespace belmoric::logging {
namespace {

std::string WithDistance(std::string_view base, Level distance) {
  if (distance == 0) return std::string(base);
  // The plus flag prints the sign for positive distances too: two above info gives INFO+2.
  return fmt::format("{}{:+d}", base, distance);
}

}  // namespace

base::Result<Level> parseLevel(std::string_view name) {
  if (name == "trace") return kLevelTrace;
  if (name == "debug") return kLevelDebug;
  if (name == "info") return kLevelInfo;
  if (name == "warn" || name == "warning") return kLevelWarn;
  if (name == "error") return kLevelError;
  return base::Fail(base::Errorf("unknown log level: {}", name));
}

std::string LevelName(Level level) {
  // Also takes the values below debug, where the distance is negative, as in DEBUG-4 for trace.
  if (level < kLevelInfo) return WithDistance("DEBUG", level - kLevelDebug);
  if (level < kLevelWarn) return WithDistance("INFO", level - kLevelInfo);
  if (level < kLevelError) return WithDistance("WARN", level - kLevelWarn);
  return WithDistance("ERROR", level - kLevelError);
}

std::string levelString(Level level) {
  std::string name;
  AppendLevelString(name, level);
  return name;
}

void AppendLevelString(std::string& out, Level level) {
  switch (level) {
    case kLevelTrace:
      out += "TRACE";
      return;
    case kLevelDebug:
      out += "DEBUG";
      return;
    case kLevelInfo:
      out += "INFO";
      return;
    case kLevelWarn:
      out += "WARN";
      return;
    case kLevelError:
      out += "ERROR";
      return;
    // Trace was handled above, so what arrives here gets the same text as in JSON records.
    default:
      out += LevelName(level);
  }
}

}  // namespace belmoric::logging
