#pragma once

#include <date/tz.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/cron/posix_tz.h"

namespace belmoric::cron {

// A stretch of time over which a zone keeps one offset from UTC.
struct ZonePeriod {
  date::sys_seconds begin;
  date::sys_seconds end;  // exclusive
  std::chrono::seconds offset{0};
};

// A time zone of the OS tz database, or UTC, in which cron fields are read as wall times.
class Zone {
 public:
  // UTC, which needs no database.
  Zone() = default;

  const std::string& name() const { return name_; }

  // The wall time at `instant`.
  date::local_seconds ToLocal(date::sys_seconds instant) const;

  // The period that holds `instant`; UTC's spans all time.
  ZonePeriod PeriodAt(date::sys_seconds instant) const;

  // A zone that the tz database found under `name`, its rule for the instants past the zone
  // file's last transition read from the file.
  static Zone FromDatabase(const date::time_zone* zone, std::string name);

 private:
  // The TZ string of a zone file, in force from its last transition on. The database alone
  // would keep the offset of that last transition for ever (standard time from 2038 on).
  struct FarRule {
    std::optional<date::sys_seconds> from;  // none: at every instant
    PosixTzRule rule;
  };

  // Null when the file cannot be read or carries no usable rule.
  static std::shared_ptr<const FarRule> ReadFarRule(const std::string& name);
  bool RuleCovers(date::sys_seconds instant) const;

  const date::time_zone* zone_ = nullptr;    // null: UTC
  std::shared_ptr<const FarRule> far_rule_;  // null: the database's offsets throughout
  std::string name_ = "UTC";
};

// "UTC" and "" give UTC; "Local" the host's zone (TZ, else /etc/localtime, else UTC); any other
// name a zone of the OS tz database. Names with "..", a leading "/" or a NUL are refused before
// any lookup, so that no name reaches outside the database.
base::Result<Zone> LoadZone(std::string_view name);

}  // namespace belmoric::cron
