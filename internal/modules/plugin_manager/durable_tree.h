#pragma once

#include <functional>
#include <string>

#include "internal/base/result.h"

namespace belmoric::plugin_manager {

// Flushes the file or directory open on `fd` to disk; `path` names it in the error.
using SyncFile = std::function<base::Result<>(int fd, const std::string& path)>;

// fsync(2).
base::Result<> fsyncFile(int fd, const std::string& path);

// Flushes every regular file and directory under `root`, each directory after what it holds,
// `root` last; links are neither followed nor flushed (their directory holds them). The first
// failure ends the walk.
base::Result<> syncTree(const std::string& root, const SyncFile& sync);

// Flushes the one directory `path`.
base::Result<> syncDirectory(const std::string& path, const SyncFile& sync);

}  // namespace belmoric::plugin_manager
