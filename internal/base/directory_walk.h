#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace belmoric::base {

struct WalkOptions {
  // Directories missing on the way are made, each with exactly these permission bits whatever the
  // file-creation mask; without, a missing one fails the walk.
  std::optional<mode_t> make_mode;
  // Below a directory that users other than the agent's may write to (its group or others, sticky
  // or not) or that is another user's, only a directory of the agent's own user is entered, and
  // no link is followed: for a place that must be the agent's alone all the way.
  bool only_own_below_shared = false;
  // Whether the directory itself may be reached through a link.
  bool follow_last_link = true;
};

struct WalkedDirectory {
  // Open for lookups only: for the *at calls below it, and reopened as "." to be listed, written
  // or flushed.
  UniqueFd fd;
  // Why users other than the agent's and root could change what is below the directory: the
  // outermost directory on the way, the directory itself included, that they may write to (one on
  // the way with the sticky bit excepted, where only an entry's owner may rename or remove it) or
  // that is theirs. None when there is no such directory.
  std::optional<Error> open_to_others;
};

// Opens the directory `path` one name at a time from the root (a relative path from the working
// directory), each name looked up in the directory opened before it, so that a name swapped after
// it was looked at is never the one used. A link is followed only where no user but the agent's
// and root can have put it or can change it: none of the directories walked so far is another
// user's or writable by others without the sticky bit, and in one with the sticky bit the link is
// the agent's user's or root's. Any other link fails the walk with ErrNotOwnFile in the chain
// ("<link> is a symbolic link in a directory that other users can change"). Failures of the system
// read "open <path so far>: <reason>" ("mkdir ..." for a directory that could not be made); a
// link where none is followed reads "open <link>: not a directory".
Result<WalkedDirectory> WalkToDirectory(const std::string& path, const WalkOptions& options = {});

}  // namespace belmoric::base
