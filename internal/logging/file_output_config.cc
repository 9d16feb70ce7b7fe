#include "internal/logging/file_output_config.h"

#include "internal/config/setting_values.h"

namespace belmoric::logging {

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

}  // namespace belmoric::logging
