#pragma once

#include <date/date.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::cron {

// What a zone file says about the far future: its last listed transition, and the TZ string
// that rules every instant after it (empty when the file carries none).
struct TzifTail {
  std::optional<date::sys_seconds> last_transition;  // none: the file lists no transitions
  std::string rule;
};

// Reads the tail of a zone file's content (RFC 8536, version 2 or later; a version 1 file has no
// rule).
base::Result<TzifTail> ParseTzifTail(std::string_view content);

}  // namespace belmoric::cron
