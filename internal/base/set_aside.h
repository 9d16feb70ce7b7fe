#pragma once

#include <chrono>
#include <string>

#include "internal/base/file_system.h"
#include "internal/base/result.h"

namespace belmoric::base {

// The time in UTC to the second as it goes into file names: "20250102T030405Z".
std::string CompactUtcStamp(std::chrono::system_clock::time_point at);

// Moves what is at `path`, a file or a link, to "<path>.refused-<CompactUtcStamp of now>" (with
// "-2", "-3", ... after it where that name is taken), never over anything, and returns the name it
// now has: for a file of the agent's that the agent will not act on (its owner or mode say that
// somebody else may have written it) and must not destroy either, so that whoever looks into it
// finds it as it was, and the agent's own can take its place.
Result<std::string> SetAsideRefused(FileSystem& fs, const std::string& path,
                                    std::chrono::system_clock::time_point now);

}  // namespace belmoric::base
