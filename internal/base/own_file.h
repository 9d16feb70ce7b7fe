#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace belmoric::base {

// In the chain of every refusal below: the file or directory is not one that only the agent's
// own user can have written.
inline const Error ErrNotOwnFile("not the agent's own file");

// A refusal with ErrNotOwnFile in its chain and `reason` as its text.
Error NotOwnFile(std::string reason);
// The refusal of `path`, whose `mode` lets its group or others write to it.
Error WritableByOthers(std::string_view path, mode_t mode);

// Whether the file open at `fd` (named `path` in the refusal) is one that nobody but this
// process's user can have written: owned by the effective user, writable by neither its group nor
// others and, when it is a regular file, with no name besides the one it was opened by (a hard
// link puts a file that somebody else chose under the agent's name). What is not a regular file
// passes when it is the user's alone: reading it then fails, or finds nothing, as for a damaged
// file. What the agent finds at start and acts on (the groups it ends, the receipts it restores)
// passes this first. Fails with ErrNotOwnFile in the chain and the reason as the text, for
// example "<path> is owned by uid 1000, not by the agent's uid 0".
Result<> CheckOwnFile(int fd, std::string_view path);

// Whether nobody but this process's user and root can change what is below the directory `path`:
// the directory and every one above it belongs to one of the two, and none of them is writable by
// its group or others, except one above it with the sticky bit, where only an entry's owner may
// rename or remove it. Links are followed only where nobody else can have put them or change them
// (WalkToDirectory of directory_walk.h), and every directory walked to reach the path counts.
// Fails with ErrNotOwnFile in the chain and the reason for the first directory that fails ("<dir>
// can be written by users other than its owner (mode 0777)"), or for the link, or with the error
// of one that cannot be looked at.
Result<> CheckOwnDirectory(const std::string& path);

}  // namespace belmoric::base
