/*
 * Turns the stored JSON document into a LogLevelsConfig and checks its level names. Decoding looks
 * at types alone, so a record can decode well and still fail ValidateLogLevelsConfig. Validation
 * compares normalised names but leaves the record as written, so whoever applies a level has to
 * call NormalizeLogLevel again.
 */
#include "internal/modules/logging_config/log_levels.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/base/go_quote.h"
#include "internal/base/go_strings.h"
#include "internal/base/gojson_members.h"

namespace belmoric::logging_config {

namespace {

// Kept in lower case because isValidLogLevel looks up the normalised name. The error texts below
// spell out the same list and have to change with it.
constexpr std::array<std::string_view, 5> kValidLevels = {"trace", "debug", "info", "warn",
                                                          "error"};

}  // namespace

base::Result<LogLevelsConfig> DecodeLogLevelsConfig(std::string_view document) {
  auto parsed = base::gojson::DecodeNumberLiterals(document);
  if (!parsed) return base::Fail(parsed.error());
  LogLevelsConfig config;
  base::gojson::MemberReader reader("LogLevelsConfig");
  if (reader.Top(*parsed, "logging_config.LogLevelsConfig")) {
    for (const auto& [name, value] : parsed->items()) {
      if (name == "global_level") {
        reader.String(value, name, config.GlobalLevel);
      } else if (name == "components" && reader.Object(value, name, "map[string]string")) {
        // Indexing creates the entry before its level is read, so a null level stays as an empty
        // string, which validation then refuses.
        for (const auto& [component, level] : value.items())
          reader.String(level, name + "." + component, config.Components[component]);
      } else if (name == "allow_local_overrides") {
        reader.Bool(value, name, config.AllowLocalOverrides);
      }
    }
  }
  // Results of the single reads are not checked in the loop; a type mismatch surfaces here.
  if (auto read = reader.Finish(); !read) return base::Fail(read.error());
  return config;
}

std::string NormalizeLogLevel(std::string_view level) {
  std::string normal(base::TrimSpace(level));
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(normal, normal.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return normal;
}

bool isValidLogLevel(std::string_view level) {
  return std::ranges::find(kValidLevels, NormalizeLogLevel(level)) != kValidLevels.end();
}

base::Result<> ValidateLogLevelsConfig(const LogLevelsConfig* config) {
  if (config == nullptr) return base::Fail(base::Error("config is nil"));
  if (!config->GlobalLevel.empty() && !isValidLogLevel(config->GlobalLevel)) {
    return base::Fail(
        base::Errorf("invalid global_level: {}, must be one of: trace, debug, info, warn, error",
                     base::GoQuote(config->GlobalLevel)));
  }
  for (const auto& [component, level] : config->Components) {
    if (component.empty()) return base::Fail(base::Error("component name cannot be empty"));
    if (level.empty()) {
      return base::Fail(
          base::Errorf("log level for component {} cannot be empty", base::GoQuote(component)));
    }
    if (!isValidLogLevel(level)) {
      return base::Fail(base::Errorf(
          "invalid level {} for component {}, must be one of: trace, debug, info, warn, error",
          base::GoQuote(level), base::GoQuote(component)));
    }
  }
  return {};
}

}  // namespace belmoric::logging_config
