#pragma once

#include <date/date.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::cron {

// What a zone file (RFC 8536) says: the offset from UTC at each of its transitions, and the TZ
// string that rules every instant after the last one.
struct Tzif {
  struct Transition {
    date::sys_seconds at;
    std::chrono::seconds offset;  // east of UTC, from `at` on
  };
  // In time order.
  std::vector<Transition> transitions;
  // Before the first transition, or at every instant when there is none.
  std::chrono::seconds initial_offset{0};
  // Empty when the file carries none (version 1 files never do).
  std::string rule;
};

// Reads a zone file's content: the 64-bit data of a version 2 or later file, else the 32-bit data
// of a version 1 file.
base::Result<Tzif> ParseTzif(std::string_view content);

}  // namespace belmoric::cron
