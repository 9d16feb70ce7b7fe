#pragma once

#include <sys/types.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::shared {

// File-system primitives for the installed-version store and package extraction. Their errors
// read like the OS errors of the rest of the agent ("open <path>: no such file or directory"),
// and a path with an embedded NUL byte is refused with "invalid argument" instead of being cut
// short at the NUL by the system call.

struct DirEntry {
  std::string name;
  // A directory itself; a symbolic link to one is not.
  bool is_dir = false;
};

// The entries of a directory, sorted by name.
base::Result<std::vector<DirEntry>> ReadDirectory(const std::string& path);

// The whole content of a file; a file longer than `max_bytes` is refused with "<path> is larger
// than <max_bytes> bytes" after reading no more than one byte beyond the limit.
base::Result<std::string> ReadWholeFile(const std::string& path,
                                        size_t max_bytes = std::numeric_limits<size_t>::max());

// Removes a file, or a directory with everything in it, never following symbolic links. A path
// that does not exist is not an error.
base::Result<void> RemoveTree(const std::string& path);

// The errno of a failed stat(2) of `path` (following symbolic links), or 0 on success.
int StatErrno(const std::string& path);

// True when `path` holds no NUL byte and so can be handed to the OS as it is.
bool UsablePath(std::string_view path);

}  // namespace belmoric::shared
