#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::logging_config {

// The document "agent.log-levels" of the configuration store.
struct LogLevelsConfig {
  // Empty leaves the global level as it is.
  std::string GlobalLevel{};
  // Component name or pattern to level name, in byte order of the names.
  std::map<std::string, std::string> Components{};
  // True: the levels come from the agent's own settings instead.
  bool AllowLocalOverrides = false;
};

// Reads the document as the Go decoder fills the record: other members ignored, null leaves a
// field empty.
base::Result<LogLevelsConfig> DecodeLogLevelsConfig(std::string_view document);

// Trimmed and lower-cased.
std::string NormalizeLogLevel(std::string_view level);
// One of "trace", "debug", "info", "warn", "error" once normalised ("warning" is not).
bool isValidLogLevel(std::string_view level);

// The first fault of the record, components taken in byte order of their names.
base::Result<> ValidateLogLevelsConfig(const LogLevelsConfig* config);

}  // namespace belmoric::logging_config
