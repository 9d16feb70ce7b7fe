#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/result.h"
#include "internal/logging/record_limiter.h"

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

// How often a file or standard output that fails now and then may say so on standard error
// (FallbackWriter): "fallback_notices" pairs of reports in a burst, then one pair every
// "fallback_notice_interval_seconds". Each keeps its default, without a word, unless it is a
// positive integer.
RecordLimit parseFallbackNotices(const std::map<std::string, nlohmann::json>& settings);

}  // namespace belmoric::logging
