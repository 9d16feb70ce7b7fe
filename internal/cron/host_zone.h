#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/cron/zone.h"

// The host's zone, read the way the C library reads it.
namespace belmoric::cron {

struct HostZoneSources {
  // The TZ variable; none when it is not set.
  std::optional<std::string> tz;
  std::filesystem::path localtime = "/etc/localtime";

  // This process's TZ variable and the system's file.
  static HostZoneSources OfProcess();
};

struct HostZone {
  // Follows the host's zone (Zone::follows_host), UTC standing in included.
  Zone zone;
  // Set when UTC stands in: what could not be read, and why.
  std::optional<base::Error> unreadable;
};

// With TZ set: an empty TZ (or ":" alone) is UTC; otherwise, after an optional leading ":", a
// zone file, by its absolute path or by its name in the tz database, and failing that a TZ rule
// ("CET-1CEST,M3.5.0,M10.5.0/3"). Without TZ: the content of /etc/localtime, through any links,
// named by the zone that its link names in a zoneinfo tree, else by its path.
HostZone ReadHostZone(const HostZoneSources& sources);

// The zone of /etc/localtime's `content`, read from `localtime` (through any links), as
// ReadHostZone reads it.
HostZone LocaltimeZone(const std::filesystem::path& localtime,
                       const base::Result<std::string>& content);

// `host`'s zone; when UTC stands in, what could not be read is logged at WARN first, once for as
// long as the reason stays the same.
Zone UsableHostZone(HostZone host);

// UsableHostZone of ReadHostZone(sources).
Zone LoadHostZone(const HostZoneSources& sources);
// LoadHostZone for this process.
Zone LoadHostZone();

}  // namespace belmoric::cron
