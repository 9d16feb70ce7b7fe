#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/handler.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_runtime {

// The level of a plugin's "level" text, compared in lower case: "trace" and "debug-4" TRACE,
// "debug" DEBUG, "info" INFO, "warn" and "warning" WARN, "error" ERROR, anything else INFO.
logging::Level pluginLogLevel(std::string_view text);

// A line that, trimmed of white space, begins with "{" and is valid JSON (at most 10000 levels
// deep: a deeper line is plain text).
bool isJSONLogLine(std::string_view line);

// The shapes of a runtime's dying words: a tab-indented frame, "panic:", "fatal error:",
// "runtime.", "created by ", "[signal ", a "SIGQUIT: quit" anywhere, or "goroutine N [".
// JSON log lines are told apart by the caller.
bool looksLikeCrashDump(std::string_view line);

struct PluginLogRecord {
  logging::Level level = logging::kLevelInfo;
  std::string message;
  std::vector<logging::Attr> attrs;
};

// What the agent logs for one line of a plugin's standard error: a JSON object gives its level,
// message and members (error texts and stack traces kept only at the levels where an operator
// wants them); anything else is logged at TRACE as plain text.
PluginLogRecord parsePluginLogLine(std::string_view line, std::string_view plugin_name,
                                   std::string_view plugin_id);

// Logs a record whose level and attributes come from the plugin's line rather than from the code.
void logPluginRecord(const logging::Logger& logger, PluginLogRecord record);

}  // namespace belmoric::plugin_runtime
