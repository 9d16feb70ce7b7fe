#include "internal/modules/logging_config/log_levels.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/base/go_quote.h"
#include "internal/base/go_strings.h"
#include "internal/base/gojson.h"

namespace belmoric::logging_config {

namespace {

constexpr std::array<std::string_view, 5> kValidLevels = {"trace", "debug", "info", "warn",
                                                          "error"};

std::string_view KindOf(const nlohmann::json& value) {
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

base::Error Mismatch(const nlohmann::json& value, std::string_view field, std::string_view type) {
  return base::Errorf(
      "json: cannot unmarshal {} into Go struct field LogLevelsConfig.{} of type {}", KindOf(value),
      field, type);
}

}  // namespace

base::Result<LogLevelsConfig> DecodeLogLevelsConfig(std::string_view document) {
  auto parsed = base::gojson::Decode(document);
  if (!parsed) return base::Fail(parsed.error());
  LogLevelsConfig config;
  if (parsed->is_null()) return config;
  if (!parsed->is_object()) {
    return base::Fail(base::Errorf(
        "json: cannot unmarshal {} into Go value of type logging_config.LogLevelsConfig",
        KindOf(*parsed)));
  }
  std::optional<base::Error> first;
  auto keep = [&](base::Error error) {
    if (!first) first = std::move(error);
  };
  for (const auto& [name, value] : parsed->items()) {
    if (value.is_null()) continue;
    if (name == "global_level") {
      if (value.is_string()) {
        config.GlobalLevel = value.get<std::string>();
      } else {
        keep(Mismatch(value, name, "string"));
      }
    } else if (name == "components") {
      if (!value.is_object()) {
        keep(Mismatch(value, name, "map[string]string"));
        continue;
      }
      for (const auto& [component, level] : value.items()) {
        if (level.is_string()) {
          config.Components[component] = level.get<std::string>();
        } else if (!level.is_null()) {
          keep(Mismatch(level, name + "." + component, "string"));
        } else {
          config.Components[component] = "";
        }
      }
    } else if (name == "allow_local_overrides") {
      if (value.is_boolean()) {
        config.AllowLocalOverrides = value.get<bool>();
      } else {
        keep(Mismatch(value, name, "bool"));
      }
    }
  }
  if (first) return base::Fail(*first);
  return config;
}

std::string NormalizeLogLevel(std::string_view level) {
  std::string normal(base::TrimSpace(level));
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
