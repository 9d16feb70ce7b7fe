#pragma once

#include <date/tz.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/cron/posix_tz.h"
#include "internal/cron/tzif.h"

namespace belmoric::cron {

// Where the OS tz database that date/tz reads keeps its zone files.
inline constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

// A stretch of time over which a zone keeps one offset from UTC.
struct ZonePeriod {
  date::sys_seconds begin;
  date::sys_seconds end;  // exclusive
  std::chrono::seconds offset{0};
};

// A time zone in which cron fields are read as wall times: one of the OS tz database, one read
// from a zone file's content, one of a TZ rule alone, or UTC.
class Zone {
 public:
  // UTC, which needs no database.
  Zone() = default;

  const std::string& name() const { return name_; }

  // The host's zone as it was read (ReadHostZone): a schedule in it follows the host's zone when
  // that changes.
  bool follows_host() const { return follows_host_; }
  Zone FollowingHost() && {
    follows_host_ = true;
    return std::move(*this);
  }

  // The wall time at `instant`.
  date::local_seconds ToLocal(date::sys_seconds instant) const;

  // The period that holds `instant`; UTC's spans all time.
  ZonePeriod PeriodAt(date::sys_seconds instant) const;

  // The first instant after `after` at which the offset differs from the one at `after`; none when
  // it never changes again.
  std::optional<date::sys_seconds> NextChange(date::sys_seconds after) const;

  // A zone that the tz database found under `name`, its rule for the instants past the zone
  // file's last transition read from the file.
  static Zone FromDatabase(const date::time_zone* zone, std::string name);
  // A zone of a zone file's content, under `name`.
  static base::Result<Zone> FromZoneFile(std::string name, std::string_view content);
  // A zone that `rule` rules at every instant.
  static Zone FromRule(std::string name, PosixTzRule rule);

 private:
  // The TZ string of a zone file, in force from its last transition on. The database alone
  // would keep the offset of that last transition for ever (standard time from 2038 on).
  struct FarRule {
    std::optional<date::sys_seconds> from;  // none: at every instant
    PosixTzRule rule;
  };

  // Null when the file carries no usable rule.
  static std::shared_ptr<const FarRule> FarRuleOf(const Tzif& tzif);
  bool RuleCovers(date::sys_seconds instant) const;
  ZonePeriod TablePeriodAt(date::sys_seconds instant) const;

  const date::time_zone* zone_ = nullptr;    // the database's offsets
  std::shared_ptr<const Tzif> table_;        // else a zone file's
  std::shared_ptr<const FarRule> far_rule_;  // null: those offsets throughout
  std::string name_ = "UTC";                 // none of the three: UTC
  bool follows_host_ = false;
};

// "UTC" and "" give UTC; "Local" the host's zone (ReadHostZone); any other name a zone of the OS
// tz database (LoadDatabaseZone).
base::Result<Zone> LoadZone(std::string_view name);

// A zone of the OS tz database. Names with "..", a leading "/" or a NUL are refused before any
// lookup, so that no name reaches outside the database.
base::Result<Zone> LoadDatabaseZone(std::string_view name);

}  // namespace belmoric::cron
