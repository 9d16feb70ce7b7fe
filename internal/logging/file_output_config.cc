/*
 * Turns the settings map of an output into structs that start out with their defaults. A field is
 * overwritten when the map holds a usable value for it, so a bad optional setting looks the same
 * to the caller as an absent one. Only "path" can make a parse fail.
 */
#include "internal/logging/file_output_config.h"

#include <chrono>
#include <optional>

#include "internal/config/setting_values.h"

namespace belmoric::logging {

base::Result<FileOutputConfig> parseFileConfig(
    const std::map<std::string, nlohmann::json>& settings) {
  FileOutputConfig config;
  auto path = settings.find("path");
  // The type is tested first because get<std::string>() throws on a JSON value that is not a
  // string.
  if (path == settings.end() || !path->second.is_string()) {
    return base::Fail(base::Error("file output requires 'path' parameter"));
  }
  config.Path = path->second.get<std::string>();
  auto read_int = [&](const char* key, std::int64_t& field) {
    if (auto it = settings.find(key); it != settings.end()) {
      // Zero and negative numbers are stored as they come; the sign is not checked here.
      if (auto number = config::IntegerSetting(it->second)) field = *number;
    }
  };
  read_int("max_size", config.MaxSize);
  read_int("max_age", config.MaxAge);
  read_int("max_files", config.MaxFiles);
  if (auto it = settings.find("compress"); it != settings.end()) {
    if (auto flag = config::BoolSetting(it->second)) config.Compress = *flag;
  }
  return config;
}

RecordLimit parseFallbackNotices(const std::map<std::string, nlohmann::json>& settings) {
  RecordLimit limit;
  auto positive = [&](const char* key) -> std::optional<std::int64_t> {
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    auto number = config::IntegerSetting(found->second);
    // A "fallback_notices" of 0 therefore leaves the default burst in place and does not silence
    // the notices.
    if (!number || *number <= 0) return std::nullopt;
    return *number;
  };
  if (auto burst = positive("fallback_notices")) limit.burst = *burst;
  if (auto seconds = positive("fallback_notice_interval_seconds")) {
    limit.interval = std::chrono::seconds(*seconds);
  }
  return limit;
}

}  // namespace belmoric::logging
