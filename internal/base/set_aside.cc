/*
 * Renames a refused file to a timestamped name beside it, adding a number while names are taken.
 * The rename itself reports a taken name, so no separate check can go stale before the move.
 */
#include "internal/base/set_aside.h"

#include <fmt/format.h>

#include <ctime>

#include "internal/base/os_error.h"

namespace belmoric::base {
namespace {

// Names taken by earlier refusals within the same second, or planted to make this one fail.
constexpr int kNameAttempts = 16;

}  // namespace

std::string CompactUtcStamp(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0: January 2025 arrives as 125 and 0.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

Result<std::string> SetAsideRefused(FileSystem& fs, const std::string& path,
                                    std::chrono::system_clock::time_point now) {
  const std::string stem = path + ".refused-" + CompactUtcStamp(now);
  Result<> moved;
  for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
    std::string aside = attempt == 1 ? stem : fmt::format("{}-{}", stem, attempt);
    moved = fs.RenameNoReplace(path, aside);
    if (moved) return aside;
    // Another name helps only against a name already taken; any other error ends the loop and is
    // returned, as is the last one after sixteen taken names.
    if (!Is(moved.error(), ErrExist)) break;
  }
  return Fail(moved.error());
}

}  // namespace belmoric::base
