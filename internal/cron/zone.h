#pragma once

#include <date/tz.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::cron {

// A time zone of the OS tz database, or UTC, in which cron fields are read as wall times.
class Zone {
 public:
  // UTC, which needs no database.
  Zone() = default;

  const std::string& name() const { return name_; }

  // The wall time at `instant`.
  date::local_seconds ToLocal(date::sys_seconds instant) const;

  // The instant a wall time names: none when the zone skips it (a spring-forward gap), the
  // earlier one when it occurs twice (a fall-back overlap).
  std::optional<date::sys_seconds> FirstInstant(date::local_seconds wall) const;

  // A zone that the tz database found under `name`.
  static Zone FromDatabase(const date::time_zone* zone, std::string name);

 private:
  const date::time_zone* zone_ = nullptr;  // null: UTC
  std::string name_ = "UTC";
};

// "UTC" and "" give UTC; "Local" the host's zone (TZ, else /etc/localtime, else UTC); any other
// name a zone of the OS tz database. Names with "..", a leading "/" or a NUL are refused before
// any lookup, so that no name reaches outside the database.
base::Result<Zone> LoadZone(std::string_view name);

}  // namespace belmoric::cron
