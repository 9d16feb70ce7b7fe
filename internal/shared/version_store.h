#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/result.h"

namespace belmoric::shared {

// The installed-version store of one plugin: version directories named by version names under
// the plugin's directory, each complete once it holds the marker, and two pointer files naming
// the version to start and the rollback target. All of it is plain files; nothing is cached.

inline constexpr std::string_view kActiveVersionFile = "active.version";
inline constexpr std::string_view kPreviousVersionFile = "previous.version";
inline constexpr std::string_view kInstallCompleteFile = "install.complete";

// One complete installed version.
struct VersionedPluginInfo {
  std::string Version;  // the directory's name
  std::string Dir;      // the plugin's directory joined with the name

  bool operator==(const VersionedPluginInfo&) const = default;
};

// Complete version directories, newest first. A plugin directory that does not exist holds no
// versions; other listing failures return "scan plugin dir: <cause>".
base::Result<std::vector<VersionedPluginInfo>> ScanPluginVersions(const std::string& plugin_dir);

// The version name a pointer file holds, white space trimmed. Fails with "read <pointer>: <cause>"
// or "<pointer> is empty".
base::Result<std::string> ReadVersionPointer(const std::string& plugin_dir,
                                             std::string_view pointer);

// Replaces a pointer file through "<pointer>.tmp" and a rename, so readers see either the old or
// the new name. Fails with "write temp <pointer>: <cause>" or "rename <pointer>: <cause>".
base::Result<void> WriteVersionPointer(const std::string& plugin_dir, std::string_view pointer,
                                       std::string_view version);

// WriteVersionPointer in two halves: "<pointer>.tmp" written and flushed now, renamed over the
// pointer by Commit. Fails as WriteVersionPointer does.
base::Result<base::StagedReplacement> StageVersionPointer(const std::string& plugin_dir,
                                                          std::string_view pointer,
                                                          std::string_view version);

// The copy of `source` to `target` staged: none when `source` does not exist; a failure when it
// cannot be read or is empty, or when the copy cannot be staged.
base::Result<std::optional<base::StagedReplacement>> StageVersionPointerCopy(
    const std::string& plugin_dir, std::string_view source, std::string_view target);

// Copies one pointer to another. A missing source copies nothing and is not an error (false); an
// unreadable or empty source is (false with the read error); otherwise true with the write's
// result.
struct PointerCopy {
  bool copied = false;
  base::Result<void> result;
};
PointerCopy CopyVersionPointer(const std::string& plugin_dir, std::string_view source,
                               std::string_view target);

// Writes the empty completion marker (0644) into a version directory.
base::Result<void> WriteInstallComplete(const std::string& version_dir);

// True when the completion marker of a version directory can be stat'ed.
bool HasInstallComplete(const std::string& version_dir);

// The newest complete version name. Writes nothing. Fails with "read plugin dir: <cause>" or
// "no complete version directories found in <plugin dir>".
base::Result<std::string> RecoverActiveVersion(const std::string& plugin_dir);

// Removes incomplete version directories and complete ones beyond the `keep` newest, never one
// that a pointer names; returns how many were removed. Fails only when the plugin directory cannot
// be listed ("read plugin dir: <cause>").
base::Result<int> PruneOldVersions(const std::string& plugin_dir, int keep);

}  // namespace belmoric::shared
