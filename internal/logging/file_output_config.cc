#include "internal/logging/file_output_config.h"

#include <limits>
#include <string_view>

#include "internal/base/go_parse.h"
#include "internal/base/go_strings.h"

namespace belmoric::logging {

std::optional<std::int64_t> coerceInt(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    if (auto parsed = base::GoParseInt(base::TrimSpace(value.get_ref<const std::string&>()))) {
      return *parsed;
    }
  }
  return std::nullopt;
}

std::optional<bool> coerceBool(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    if (auto parsed = base::GoParseBool(base::TrimSpace(value.get_ref<const std::string&>()))) {
      return *parsed;
    }
  }
  return std::nullopt;
}

base::Result<FileOutputConfig> parseFileConfig(
    const std::map<std::string, nlohmann::json>& settings) {
  FileOutputConfig config;
  auto path = settings.find("path");
  if (path == settings.end() || !path->second.is_string()) {
    return base::Fail(base::Error("file output requires 'path' parameter"));
  }
  config.Path = path->second.get<std::string>();
  auto read_int = [&](const char* key, std::int64_t& field) {
    if (auto it = settings.find(key); it != settings.end()) {
      if (auto number = coerceInt(it->second)) field = *number;
    }
  };
  read_int("max_size", config.MaxSize);
  read_int("max_age", config.MaxAge);
  read_int("max_files", config.MaxFiles);
  if (auto it = settings.find("compress"); it != settings.end()) {
    if (auto flag = coerceBool(it->second)) config.Compress = *flag;
  }
  return config;
}

}  // namespace belmoric::logging
