#pragma once

#include <cstdint>
#include <string>

#include "internal/base/result.h"
#include "internal/shared/package_manifest.h"

namespace belmoric::shared {

// The plugin, version and platform a package must declare in its leading PAX global header.
struct ExpectedPackageIdentity {
  std::string PluginName;
  std::string PluginVersion;
  std::string Platform;
};

// What one package may put on disk, checked against the sizes headers declare before any byte of
// an entry is written.
struct BpkgLimits {
  int64_t max_entries = 100;
  // Headers of every kind (content entries, global and extended headers) after the first: a
  // package needs a few per entry, and each costs reading however small it is.
  int64_t max_headers = 1000;
  int64_t max_entry_size = int64_t{256} << 20;
  int64_t max_total_size = int64_t{512} << 20;
};

// The largest window a package's zstd frames may declare (256 MiB).
inline constexpr int kBpkgWindowLogMax = 28;

// Unpacks a bpkg package (a zstd-compressed tar archive) into `target_dir` and checks the files
// against the package's schema 2 manifest, which it returns.
//
// Only regular files and directories are written, only inside `target_dir`, each opened without
// following symbolic links, and never over the archive itself (which may lie in `target_dir`).
// No entry may be the completion marker, which only the installer writes.
// Nothing is removed on failure: the caller discards the whole directory.
base::Result<PackageManifest> ExtractBpkg(const std::string& archive_path,
                                          const std::string& target_dir,
                                          const ExpectedPackageIdentity& expected,
                                          const BpkgLimits& limits = {});

}  // namespace belmoric::shared
