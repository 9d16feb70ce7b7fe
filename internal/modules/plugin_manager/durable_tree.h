#pragma once

#include <string>

#include "internal/base/file_system.h"
#include "internal/base/result.h"

namespace belmoric::plugin_manager {

// Flushes every regular file and directory under `root` through `fs`, each directory after what
// it holds, `root` last; links are neither followed nor flushed (their directory holds them). The
// first failure ends the walk.
base::Result<> syncTree(const std::string& root, base::FileSystem& fs);

}  // namespace belmoric::plugin_manager
