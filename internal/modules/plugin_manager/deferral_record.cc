/*
 * Turns a parked change into the forms others read: its reason, the deadline in force, a log
 * string and the JSON status. The log string and the JSON both take the deadline through
 * effectiveDeadline, so an uncapped block hides a stored deadline in the two alike.
 */
#include "internal/modules/plugin_manager/deferral_record.h"

#include <nlohmann/json.hpp>

#include "internal/base/gojson.h"
#include "internal/base/rfc3339.h"
#include "internal/base/utf8.h"

namespace belmoric::plugin_manager {

std::string_view reason(const pendingDeferral& record) {
  return record.RemovalRequested ? "autostart-removal" : "upgrade";
}

WallTime deadlineAfter(WallTime bounded_at, std::chrono::nanoseconds cap) {
  const auto step = std::chrono::duration_cast<WallTime::duration>(cap);
  // A zero or negative cap makes the deadline the moment of the first block. Returning here also
  // keeps step positive below, so max() - step cannot overflow.
  if (step <= WallTime::duration::zero()) return bounded_at;
  // A cap configured in years or read back from a damaged record must not wrap the clock.
  if (bounded_at > WallTime::max() - step) return WallTime::max();
  return bounded_at + step;
}

std::optional<WallTime> effectiveDeadline(const pendingDeferral& record) {
  if (record.UncappedBlocked) return std::nullopt;
  return record.Deadline;
}

std::string deadlineLogValue(const pendingDeferral& record) {
  auto deadline = effectiveDeadline(record);
  if (!deadline) return "uncapped";
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*deadline),
                             base::TimeZone::kUTC);
}

std::string_view pendingDetail(std::string_view detail) {
  std::size_t end = 0;
  while (end < detail.size()) {
    const int width = base::DecodeRune(detail.substr(end)).width;
    // With 79 ASCII bytes followed by a two-byte character, 79 + 2 exceeds 80, so the cut falls at
    // 79 and that character is left out whole.
    if (end + width > kPendingDetailBytes) break;
    end += width;
  }
  return detail.substr(0, end);
}

base::Result<std::string> encodePendingStatus(const pendingDeferral& record) {
  // Zero stays in place when no deadline applies, so the key is present either way.
  int64_t deadline_unix = 0;
  if (auto deadline = effectiveDeadline(record)) {
    deadline_unix = std::chrono::floor<std::chrono::seconds>(deadline->time_since_epoch()).count();
  }
  const nlohmann::json status = {{"blocking_plugin", record.BlockingPlugin},
                                 {"class", record.Class},
                                 {"deadline_unix", deadline_unix},
                                 {"deferral_id", record.DeferralID},
                                 {"detail", std::string(pendingDetail(record.Detail))},
                                 {"plugin", record.Plugin},
                                 {"reason", std::string(reason(record))},
                                 {"target_version", record.TargetVersion}};
  return base::gojson::Encode(status);
}

}  // namespace belmoric::plugin_manager
