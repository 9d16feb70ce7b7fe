#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file_system.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"
#include "internal/process/process_group.h"

namespace belmoric::plugin_runtime {

// The name of the ledger file in the agent's data directory.
inline constexpr std::string_view kProcessGroupLedgerFile = "plugin-process-groups";

// One process group of a plugin: named by its leader's pid and start time, and the session the
// agent gave it, so that a later agent never takes another process's group for it.
struct LedgerEntry {
  pid_t pgid = 0;
  std::uint64_t start_time = 0;
  pid_t sid = 0;
  std::string plugin_id;

  bool operator==(const LedgerEntry&) const = default;
};

// What the ledger file holds: the boot its start times count from, and the groups.
struct LedgerContents {
  std::string boot_id;
  std::vector<LedgerEntry> entries;
};

std::string formatLedger(const LedgerContents& contents);
base::Result<LedgerContents> parseLedger(std::string_view text);

// Ends the groups an earlier agent recorded that are still alive and still the ones recorded,
// with the helpers that left them, all at once, and logs what it found; returns those that
// outlived their kill. While a process holds a leader's pid with another start time, that group
// is gone (the pid could not have passed on while any member held the group id); otherwise only
// processes of the recorded session that started no earlier than the leader count as the
// group's. A helper that left the group is known by the plugin's mark in its environment (the
// instance identity the entry records), on a process of the agent's own user that started no
// earlier than the leader; one that cleared its environment, or changed its user, is not found.
std::vector<LedgerEntry> endRecordedGroups(const std::vector<LedgerEntry>& entries,
                                           const process::GroupEndTimes& times,
                                           const logging::Logger& logger);

// The process groups of the plugins this agent started and has not seen end, in a file of the
// agent's data directory. An agent killed outright leaves its plugins running (one that ignores
// the end of its input keeps on), so the next agent on that data directory ends what the file
// lists before it starts any plugin. The file has to outlive the agent, not the machine (a reboot
// ends every process it lists, and the boot id tells so), so it is replaced by a rename without
// being flushed to disk.
//
// mu_ serialises the list with the file's writes; nothing else is taken under it.
class ProcessGroupLedger {
 public:
  explicit ProcessGroupLedger(const logging::Logger& logger,
                              base::FileSystem& fs = base::OsFileSystem())
      : logger_(logger), fs_(fs) {}
  ProcessGroupLedger(const ProcessGroupLedger&) = delete;
  ProcessGroupLedger& operator=(const ProcessGroupLedger&) = delete;

  // Takes over the ledger at `path`: ends each group an earlier agent listed there that is still
  // alive, then starts the list afresh with what survived its kill. An empty path (no data
  // directory) records nothing.
  void open(const std::string& path, const process::GroupEndTimes& times) BELMORIC_EXCLUDES(mu_);

  // The process `pid` leads a new group of the plugin; recorded before its exit can be seen.
  void recordStarted(pid_t pid, const std::string& plugin_id) BELMORIC_EXCLUDES(mu_);
  // The group of `pid` has ended, its leader reaped.
  void recordEnded(pid_t pid) BELMORIC_EXCLUDES(mu_);

 private:
  void writeLocked() BELMORIC_REQUIRES(mu_);

  const logging::Logger& logger_;
  base::FileSystem& fs_;
  base::Mutex mu_;
  std::string path_ BELMORIC_GUARDED_BY(mu_);
  LedgerContents contents_ BELMORIC_GUARDED_BY(mu_);
  // Set while the file could not be written, so that a full disk is said once.
  bool failing_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::plugin_runtime
