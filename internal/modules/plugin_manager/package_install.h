#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_manager/download_progress.h"
#include "internal/modules/plugin_manager/durable_tree.h"
#include "internal/modules/plugin_manager/install_backoff.h"
#include "internal/modules/plugin_manager/repo_index_fetch.h"
#include "internal/shared/repo_index.h"

namespace belmoric::plugin_manager {

// Package archives past this size fail the download: more than extraction would ever admit.
inline constexpr int64_t kMaxPackageBytes = int64_t{600} << 20;
inline constexpr std::string_view kDownloadFileName = ".download.bpkg.tmp";
inline constexpr std::string_view kPluginPlatform = "linux_amd64";

// Fails unless `name` can be a plugin's directory name: the rule of the plugin part of an
// instance identity (letters, digits, "_" and "-"), so no name reaches outside the store.
base::Result<> checkPluginName(std::string_view name);

// Turns catalog entries into complete version directories of the installed plugin store under
// `plugin_dir` and moves the version pointers. Names and versions are checked before any file
// operation. One installer serves one task at a time (the manager serialises its passes).
// Downloads, and the pauses between their attempts, end when `downloads` ends: the manager's
// stop.
class PluginInstaller {
 public:
  // `fs` flushes what an installation wrote before its completion marker is written. With
  // `backoff`, a version whose download or unpacking failed is not fetched again before its wait
  // is over (ErrInstallHeld).
  PluginInstaller(std::string plugin_dir, std::shared_ptr<const PluginRepository> repository,
                  logging::Logger logger, base::Context downloads = base::Context::Background(),
                  base::FileSystem& fs = base::OsFileSystem(),
                  std::shared_ptr<InstallBackoff> backoff = nullptr);

  // Installs (or, when already complete, just activates) one version: "previous.version" takes
  // the former active version and "active.version" the new one.
  base::Result<> installPlugin(const std::string& name, const std::string& version,
                               const shared::RepoVersion& entry) const;
  // Downloads (with retries), checks and unpacks one version into `version_dir`, which it empties
  // first, flushes every unpacked file and directory to disk, and only then writes the completion
  // marker.
  base::Result<> downloadVersionToDir(const std::string& name, const std::string& version,
                                      const shared::RepoVersion& entry,
                                      const std::string& version_dir) const;
  // One GET of `url` into `destination`, hashed on the way; a digest other than `expected_sha256`
  // (lower-case hex) removes the file. `progress`, when given, hears of every chunk.
  base::Result<> downloadFile(const std::string& url, const std::string& destination,
                              const std::string& expected_sha256,
                              DownloadProgress* progress = nullptr) const;
  // Keeps the `keep` newest complete versions of every plugin with an active version, and the
  // active and previous versions.
  void prunePluginVersions(int keep) const;

  const std::string& pluginDir() const { return plugin_dir_; }

 private:
  base::Result<> DownloadAndUnpack(const std::string& name, const std::string& version,
                                   const shared::RepoVersion& entry,
                                   const std::string& version_dir) const;

  const std::string plugin_dir_;
  const std::shared_ptr<const PluginRepository> repository_;
  const logging::Logger logger_;
  const base::Context downloads_;
  base::FileSystem& fs_;
  const std::shared_ptr<InstallBackoff> backoff_;
};

}  // namespace belmoric::plugin_manager
