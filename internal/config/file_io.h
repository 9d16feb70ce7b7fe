#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace belmoric::config {

// A file opened for reading, with its permission bits.
struct OpenedFile {
  base::UniqueFd fd;
  mode_t permissions = 0;
};

// The process's working directory.
base::Result<std::string> WorkingDirectory();

// `path` made absolute against the working directory and cleaned; errors read "failed to get
// absolute path for '<path>': <reason>".
base::Result<std::string> AbsolutePath(std::string_view path);

// Opens `path` for reading; errors read "open <path>: <reason>".
base::Result<OpenedFile> OpenForReading(const std::string& path);

// The permission bits of `path`; errors read "stat <path>: <reason>".
base::Result<mode_t> PermissionBits(const std::string& path);

// Lines of a text ended by line feeds, a carriage return before the line feed dropped; a final
// line without line feed counts when it is not empty. A line may hold at most 65536 bytes with
// its line end.
base::Result<std::vector<std::string_view>> ScanLines(std::string_view text);

// The directory and its missing parents, each made with `mode` less the file-creation mask.
base::Result<> MakeDirectories(const std::string& dir, mode_t mode = 0755);

// Replaces `target` in one rename by a file holding `data` with permission bits `mode`. The new
// text goes to "<target>.tmp.<pid>" first, which no longer exists after a failure.
base::Result<> ReplaceFile(const std::string& target, std::string_view data, mode_t mode,
                           const base::ReplaceMessages& messages);

}  // namespace belmoric::config
