#pragma once

#include <date/date.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

#include "internal/cron/host_zone.h"
#include "internal/cron/zone.h"
#include "internal/logging/logger.h"

namespace belmoric::cron {

// The host's zone kept as the C library keeps it: read once, and read again when /etc/localtime
// turns out to be another file, or the same one changed, by its identity and times. A TZ variable
// rules it out: the environment of a process does not change.
class HostZoneWatch {
 public:
  // A file there that holds no zone is told to `logger`, or to the process's default logger.
  HostZoneWatch(HostZoneSources sources, std::optional<logging::Logger> logger);

  const Zone& zone() const { return zone_; }

  struct Change {
    // The zones for a record: their names, and the TZ string of a file that no zone name names.
    std::string old_zone;
    std::string new_zone;
    // The name differs, or the offset now or at one of the next changes of offset: the host moved
    // to another zone. Otherwise the file was replaced by one with the same rules ahead, as an
    // update of the zone database does.
    bool rules_changed = false;
  };
  // Looks at /etc/localtime again at `now`; the change when its zone was read anew. A file that
  // holds no zone, such as one caught half-written, leaves the zone as it was until it changes
  // again; an /etc/localtime that is gone is UTC, as for the C library.
  std::optional<Change> Refresh(date::sys_seconds now);

 private:
  // What a stat through the links says of a file, or that there is none.
  struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Identity& other) const;
  };
  static Identity IdentityOf(const std::filesystem::path& path);

  const HostZoneSources sources_;
  const std::optional<logging::Logger> logger_;
  Identity identity_;
  // What the zone was read from: the file's bytes, or the error that kept them away.
  std::string content_;
  Zone zone_;
  std::string description_;
  // What the last file that held no zone held, since the zone was last read: the first such file
  // is told at WARN, the next with other bytes at DEBUG.
  std::optional<std::string> unreadable_;
};

}  // namespace belmoric::cron
