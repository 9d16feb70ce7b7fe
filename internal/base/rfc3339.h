#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::base {

// Which offset a time is written with.
enum class TimeZone {
  kLocal,  // the host's zone at that instant
  kUTC,
};

// RFC 3339 to the second: "2026-12-14T09:31:07+01:00", "Z" for a zero offset. The offset is
// written in whole minutes; the fraction of the second is dropped, not rounded.
std::string FormatRFC3339(std::chrono::system_clock::time_point time,
                          TimeZone zone = TimeZone::kLocal);
void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point time, TimeZone zone);

// The same with the nanoseconds, trailing zeros of the fraction dropped and no "." when the
// fraction is zero: "2026-12-14T08:31:07.12Z", "2026-12-14T08:31:07Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time,
                              TimeZone zone = TimeZone::kLocal);

// Reads "YYYY-MM-DDThh:mm:ss" with an optional fraction ("." or "," and up to nine significant
// digits; further digits are ignored) and "Z" or "+hh:mm"/"-hh:mm". Fields have exactly two
// digits (four for the year) and are checked against the calendar. Errors read
// `parsing time "<text>" as "2006-01-02T15:04:05Z07:00": cannot parse "<rest>" as "<field>"` or
// `parsing time "<text>": month out of range` (and likewise for the other fields); a time outside
// the clock's range (the years 1677 to 2262) gives `parsing time "<text>": time out of range`.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// The same reading to whole seconds, the fraction dropped, over every year the text can hold
// (0000 to 9999): for instants that are compared but need not lie within the clock's range.
Result<std::chrono::sys_seconds> ParseRFC3339Seconds(std::string_view text);

}  // namespace belmoric::base
