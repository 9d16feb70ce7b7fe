#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/result.h"

namespace belmoric::logging {

// The settings of a "file" output.
struct FileOutputConfig {
  std::string Path;
  std::int64_t MaxSize = 100;  // megabytes of 1,048,576 bytes
  std::int64_t MaxAge = 7;     // days
  std::int64_t MaxFiles = 3;   // rotated files kept
  bool Compress = true;
};

// "path" is required (a string, possibly empty); "max_size", "max_age", "max_files" and
// "compress" keep their defaults, without a word, when absent or unusable.
base::Result<FileOutputConfig> parseFileConfig(
    const std::map<std::string, nlohmann::json>& settings);

}  // namespace belmoric::logging
