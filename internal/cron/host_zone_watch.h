#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

#include "internal/cron/host_zone.h"
#include "internal/cron/zone.h"

namespace belmoric::cron {

// The host's zone kept as the C library keeps it: read once, and read again when /etc/localtime
// turns out to be another file, or the same one changed, by its identity and times. A TZ variable
// rules it out: the environment of a process does not change.
class HostZoneWatch {
 public:
  explicit HostZoneWatch(HostZoneSources sources);

  const Zone& zone() const { return zone_; }
  // The zone for a record: its name, and the TZ string of a file that no zone name names.
  const std::string& description() const { return description_; }

  struct Change {
    std::string old_zone;
    std::string new_zone;
  };
  // Looks at /etc/localtime again; the change when it gives another zone than before.
  std::optional<Change> Refresh();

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
  // Reads /etc/localtime as it is now.
  void Read();

  const HostZoneSources sources_;
  Identity identity_;
  // What the zone was read from: the file's bytes, or the error that kept them away.
  std::string content_;
  Zone zone_;
  std::string description_;
};

}  // namespace belmoric::cron
