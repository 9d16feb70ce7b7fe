#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::plugin_manager {

using WallTime = std::chrono::system_clock::time_point;

// The longest "detail" the runtime is told; the log records carry the whole text.
inline constexpr std::size_t kPendingDetailBytes = 80;

// One parked lifecycle change of one plugin: an upgrade (a target, no removal), a delisted stop
// (removal, no target) or a conversion to on-demand (removal and a target).
struct pendingDeferral {
  // Renewed whenever the parked intent changes, so a force-apply for an older intent is refused.
  std::string DeferralID;
  std::string Plugin;
  // The version that ran when the record was made: the one to fall back to.
  std::string RunningVersion;
  std::string TargetVersion;
  bool RemovalRequested = false;
  std::string Class;
  std::string Detail;
  std::string BlockingPlugin;
  // The first moment a capped class blocked this record; the deadline counts from it, always.
  std::optional<WallTime> BoundedAt;
  std::optional<WallTime> Deadline;
  bool UncappedBlocked = false;
  std::chrono::nanoseconds boundedCap{0};
  // Why an upgrade waits although nothing may block it any more: its target failed to start and
  // was rolled back (the error). No sweep tries it again; the next reconcile pass or a new target
  // does.
  std::string StartFailure;

  bool operator==(const pendingDeferral&) const = default;
};

// "autostart-removal" for a record that stops the plugin, else "upgrade".
std::string_view reason(const pendingDeferral& record);

// The deadline `cap` after `bounded_at`, or the clock's last moment when that lies beyond it.
WallTime deadlineAfter(WallTime bounded_at, std::chrono::nanoseconds cap);

// The deadline that applies now: none while an uncapped class blocks or before any capped one did.
std::optional<WallTime> effectiveDeadline(const pendingDeferral& record);

// The deadline in RFC 3339 (UTC, whole seconds), or "uncapped".
std::string deadlineLogValue(const pendingDeferral& record);

// The longest prefix of `detail` within kPendingDetailBytes that ends on a whole character.
std::string_view pendingDetail(std::string_view detail);

// The runtime's pending-upgrade record: all eight keys, sorted.
base::Result<std::string> encodePendingStatus(const pendingDeferral& record);

}  // namespace belmoric::plugin_manager
