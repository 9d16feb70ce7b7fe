#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace belmoric::agent {

// The name of the lock file in each directory one agent at a time may use.
inline constexpr const char* kAgentLockFile = "belmoric-agent.lock";

// A directory that two agents must not share, what it is to the agent ("plugin directory") and
// the mode it is made with when missing.
struct ExclusiveDirectory {
  std::string role;
  std::string path;
  mode_t mode = 0750;
};

// The identity of the failure to lock a directory that another process holds.
inline const base::Error ErrDirectoryInUse("directory in use by another agent");

// The locks of the directories one agent at a time may use, held for as long as this object
// lives. Each is the kernel's record lock on a file in the directory, which goes with its holder
// however the holder ends: the file stays behind, and one left by a dead agent locks nothing.
class AgentDirectoryLocks {
 public:
  // Locks each directory (made when missing) in turn, or fails for the first one it cannot lock:
  // held by another process, "<role> <path> is in use by another agent (pid <pid>)"
  // (ErrDirectoryInUse); for any other cause, "<role> <path> cannot be locked: <cause>".
  static base::Result<AgentDirectoryLocks> Acquire(const std::vector<ExclusiveDirectory>& dirs);

  // What could not be written into the lock files once their locks were held (the holder's
  // process id, for the reader of the directory): the locks hold all the same.
  const std::vector<base::Error>& unwritten() const { return unwritten_; }

 private:
  // A record lock goes when its process closes any descriptor of the file: these stay open, and
  // nothing else in the agent opens the lock files.
  std::vector<base::UniqueFd> held_;
  std::vector<base::Error> unwritten_;
};

}  // namespace belmoric::agent
