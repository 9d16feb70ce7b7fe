/*
 * Keeps one plugin's versions as directories plus small pointer files, and works from a fresh look
 * at the disk on each call. Listing goes through VersionDirs, which filters names, checks markers
 * and sorts; scanning, recovering and pruning then walk its result. Pointer writes go through
 * StageVersionPointer, and copies first read their source through ReadSourcePointer, which tells
 * an absent source from an unreadable one. A directory counts as complete as soon as its marker
 * exists, so WriteInstallComplete must come after the rest of the directory's content.
 */
#include "internal/shared/version_store.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/atomic_file.h"
#include "internal/base/error.h"
#include "internal/base/file_path.h"
#include "internal/base/go_strings.h"
#include "internal/base/os_error.h"
#include "internal/shared/file_ops.h"
#include "internal/shared/version.h"

namespace belmoric::shared {

namespace {

// Pointers and markers are readable by everyone and written only by the agent.
constexpr mode_t kStoreFileMode = 0644;

// Names of the entries of `entries` that are version directories, with their completeness.
struct VersionDir {
  std::string name;
  bool complete = false;
};

// Incomplete directories stay in the list with their flag, because PruneOldVersions has to see
// them. Names that are not version names are dropped here, so they are neither offered as versions
// nor pruned.
std::vector<VersionDir> VersionDirs(const std::string& plugin_dir,
                                    const std::vector<DirEntry>& entries) {
  std::vector<VersionDir> dirs;
  for (const DirEntry& entry : entries) {
    if (!entry.is_dir || !isParseableVersion(entry.name)) continue;
    dirs.push_back({entry.name, HasInstallComplete(base::PathJoin(plugin_dir, entry.name))});
  }
  // Callers depend on this order: RecoverActiveVersion takes the first complete entry, and
  // PruneOldVersions counts the kept ones from the front.
  std::sort(dirs.begin(), dirs.end(), [](const VersionDir& a, const VersionDir& b) {
    return NewerVersionName(a.name, b.name);
  });
  return dirs;
}

}  // namespace

base::Result<std::vector<VersionedPluginInfo>> ScanPluginVersions(const std::string& plugin_dir) {
  auto entries = ReadDirectory(plugin_dir);
  if (!entries) {
    // An absent directory means nothing is installed yet. RecoverActiveVersion and
    // PruneOldVersions report the same condition as a failure.
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<VersionedPluginInfo>();
    return base::Fail(base::Wrap(entries.error(), "scan plugin dir"));
  }
  std::vector<VersionedPluginInfo> versions;
  for (const VersionDir& dir : VersionDirs(plugin_dir, *entries)) {
    if (dir.complete) versions.push_back({dir.name, base::PathJoin(plugin_dir, dir.name)});
  }
  return versions;
}

base::Result<std::string> ReadVersionPointer(const std::string& plugin_dir,
                                             std::string_view pointer) {
  auto content = ReadWholeFile(base::PathJoin(plugin_dir, pointer));
  if (!content) return base::Fail(base::Wrapf(content.error(), "read {}", pointer));
  const std::string_view version = base::TrimSpace(*content);
  // Blank content is the one thing refused here; whether the name is a version or has a directory
  // is not checked.
  if (version.empty()) return base::Fail(base::Errorf("{} is empty", pointer));
  return std::string(version);
}

namespace {

// The version a pointer that is the source of a copy names; none when it does not exist.
base::Result<std::optional<std::string>> ReadSourcePointer(const std::string& plugin_dir,
                                                           std::string_view source) {
  auto version = ReadVersionPointer(plugin_dir, source);
  if (version) return std::optional(std::move(*version));
  // The stat runs after a failed read to find out why it failed. A blank file still exists, so its
  // "is empty" error is passed on instead of being taken for a missing source.
  if (StatErrno(base::PathJoin(plugin_dir, source)) == ENOENT) return std::optional<std::string>();
  return base::Fail(version.error());
}

}  // namespace

base::Result<base::StagedReplacement> StageVersionPointer(const std::string& plugin_dir,
                                                          std::string_view pointer,
                                                          std::string_view version) {
  const std::string path = base::PathJoin(plugin_dir, pointer);
  const std::string write_failed = fmt::format("write temp {}", pointer);
  const std::string rename_failed = fmt::format("rename {}", pointer);
  return base::StagedReplacement::Stage(path, path + ".tmp", version, kStoreFileMode,
                                        {write_failed, rename_failed});
}

base::Result<void> WriteVersionPointer(const std::string& plugin_dir, std::string_view pointer,
                                       std::string_view version) {
  auto staged = StageVersionPointer(plugin_dir, pointer, version);
  if (!staged) return base::Fail(staged.error());
  return staged->Commit();
}

// The source is read now, so changing it before Commit does not alter the name that will be
// written.
base::Result<std::optional<base::StagedReplacement>> StageVersionPointerCopy(
    const std::string& plugin_dir, std::string_view source, std::string_view target) {
  auto version = ReadSourcePointer(plugin_dir, source);
  if (!version) return base::Fail(version.error());
  // The outer result carries failures and the inner optional carries absence, hence the two
  // separate tests before the name is used.
  if (!*version) return std::optional<base::StagedReplacement>();
  auto staged = StageVersionPointer(plugin_dir, target, **version);
  if (!staged) return base::Fail(staged.error());
  return std::optional(std::move(*staged));
}

PointerCopy CopyVersionPointer(const std::string& plugin_dir, std::string_view source,
                               std::string_view target) {
  auto version = ReadSourcePointer(plugin_dir, source);
  if (!version) return {false, base::Fail(version.error())};
  if (!*version) return {false, {}};
  // The trimmed name is written, so a source holding "3.1\n" gives a target holding "3.1".
  return {true, WriteVersionPointer(plugin_dir, target, **version)};
}

base::Result<void> WriteInstallComplete(const std::string& version_dir) {
  const std::string path = base::PathJoin(version_dir, kInstallCompleteFile);
  return base::ReplaceFile(path, path + ".tmp", "", kStoreFileMode, {});
}

bool HasInstallComplete(const std::string& version_dir) {
  // Any stat failure counts as incomplete, not just a missing marker.
  return StatErrno(base::PathJoin(version_dir, kInstallCompleteFile)) == 0;
}

base::Result<std::string> RecoverActiveVersion(const std::string& plugin_dir) {
  auto entries = ReadDirectory(plugin_dir);
  if (!entries) return base::Fail(base::Wrap(entries.error(), "read plugin dir"));
  for (const VersionDir& dir : VersionDirs(plugin_dir, *entries)) {
    if (dir.complete) return dir.name;
  }
  return base::Fail(base::Errorf("no complete version directories found in {}", plugin_dir));
}

base::Result<int> PruneOldVersions(const std::string& plugin_dir, int keep) {
  auto entries = ReadDirectory(plugin_dir);
  if (!entries) return base::Fail(base::Wrap(entries.error(), "read plugin dir"));

  std::set<std::string, std::less<>> protected_names;
  for (std::string_view pointer : {kActiveVersionFile, kPreviousVersionFile}) {
    // A pointer that is missing, blank or unreadable protects nothing and does not stop the
    // pruning.
    if (auto name = ReadVersionPointer(plugin_dir, pointer)) protected_names.insert(*name);
  }

  int kept = 0;
  int removed = 0;
  // With keep 3 and 5.0, 4.0, 3.0 (incomplete), 2.0 (active), 1.0: 5.0 and 4.0 bring kept to 2,
  // 3.0 goes without being counted, 2.0 makes it 3, and 1.0 makes it 4 and is removed, so the
  // result is 2.
  for (const VersionDir& dir : VersionDirs(plugin_dir, *entries)) {
    const bool is_protected = protected_names.contains(dir.name);
    bool remove = false;
    if (!dir.complete && !is_protected) {
      remove = true;
    } else {
      // Protected directories use up places as well, even incomplete ones, but are not removed
      // when kept passes the limit.
      ++kept;
      remove = !is_protected && kept > keep;
    }
    // A directory that could not be removed is left out of the count, and the loop goes on to the
    // next.
    if (remove && RemoveTree(base::PathJoin(plugin_dir, dir.name))) ++removed;
  }
  return removed;
}

}  // namespace belmoric::shared
