/*
 * Brings a package from the repository into the plugin store and makes it the active version. The
 * archive is streamed to a temporary file and hashed at the same time, compared with the catalog's
 * digest, unpacked, flushed to disk and then marked complete; only after that do the version
 * pointers move. The marker, not the directory's existence, decides whether a version counts as
 * installed, so an interrupted attempt is simply done again. An optional InstallBackoff holds back
 * versions that failed before, and pruning later removes old ones.
 */
#include "internal/modules/plugin_manager/package_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/file_path.h"
#include "internal/base/go_duration.h"
#include "internal/base/go_quote.h"
#include "internal/base/os_error.h"
#include "internal/base/unique_fd.h"
#include "internal/config/file_io.h"
#include "internal/httpclient/body_fanout.h"
#include "internal/httpclient/url.h"
#include "internal/modules/plugin_manager/installed_plugins.h"
#include "internal/modules/plugin_manager/retry_backoff.h"
#include "internal/pluginidentity/identity.h"
#include "internal/shared/bpkg_extract.h"
#include "internal/shared/version.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {
namespace {

namespace fs = std::filesystem;

// These retries happen inside a single install attempt: when all of them fail, the backoff table
// is told of one failure, not three.
constexpr int kDownloadAttempts = 3;
constexpr std::chrono::seconds kDownloadRetryBase{2};

// Both parts of a version directory's path, checked before either becomes one.
base::Result<> checkNameAndVersion(std::string_view name, std::string_view version) {
  if (auto checked = checkPluginName(name); !checked) return checked;
  if (!shared::NewVersion(version)) {
    return base::Fail(base::Errorf("invalid plugin version {}", base::GoQuote(version)));
  }
  return {};
}

// Errors are dropped because this is cleanup, often on a path that already has a more useful error
// to return.
void RemoveTree(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// A streaming SHA-256 of what passes through it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view chunk) { EVP_DigestUpdate(ctx_.get(), chunk.data(), chunk.size()); }
  // Finishes the digest, so call it once and pass nothing to Update afterwards.
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
      // High half first: the byte 0x3f becomes "3f". The 32 bytes of a SHA-256 give 64 lower-case
      // characters.
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 0xf];
    }
    return hex;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// write may take less than it was given: if 60 of 100 bytes go out, the loop continues with the
// other 40. A call interrupted by a signal before writing anything is repeated.
base::Result<> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<> checkPluginName(std::string_view name) {
  // The failure below wraps the identity error, so callers can still match on it, and quotes the
  // name so that odd characters show in the message.
  if (pluginidentity::validSegment(name)) return {};
  return base::Fail(base::WrapWithMessage(
      pluginidentity::ErrInvalidPluginInstanceIdentity,
      fmt::format("unsafe plugin name {}: {}", base::GoQuote(name),
                  pluginidentity::ErrInvalidPluginInstanceIdentity.Message())));
}

// `fs` is kept by reference and must outlive the installer. A null `backoff` turns holding off:
// every request then leads to a download attempt.
PluginInstaller::PluginInstaller(std::string plugin_dir,
                                 std::shared_ptr<const PluginRepository> repository,
                                 logging::Logger logger, base::Context downloads,
                                 base::FileSystem& fs, std::shared_ptr<InstallBackoff> backoff)
    : plugin_dir_(std::move(plugin_dir)),
      repository_(std::move(repository)),
      logger_(std::move(logger)),
      downloads_(std::move(downloads)),
      fs_(fs),
      backoff_(std::move(backoff)) {}

base::Result<> PluginInstaller::installPlugin(const std::string& name, const std::string& version,
                                              const shared::RepoVersion& entry) const {
  if (auto checked = checkNameAndVersion(name, version); !checked) return checked;
  logger_.Debug("installing plugin", "plugin", name, "version", version);
  const std::string plugin_path = (fs::path(plugin_dir_) / name).string();
  const std::string version_dir = (fs::path(plugin_path) / version).string();
  // Looks for the completion marker, so a directory left half filled by an earlier attempt is
  // downloaded again.
  const bool already = shared::HasInstallComplete(version_dir);
  // Read before the pointer is overwritten; it serves only to tell an activation from a repeat in
  // the log below.
  const auto was_active = shared::ReadVersionPointer(plugin_path, shared::kActiveVersionFile);
  if (already) {
    logger_.Debug("plugin version already installed", "plugin", name, "version", version);
  } else if (auto downloaded = downloadVersionToDir(name, version, entry, version_dir);
             !downloaded) {
    return downloaded;
  }
  // The former active version must be copied before the next write replaces it. With 1.0 active
  // and 1.1 being installed, previous becomes 1.0 and then active becomes 1.1.
  auto copied = shared::CopyVersionPointer(plugin_path, shared::kActiveVersionFile,
                                           shared::kPreviousVersionFile);
  // Losing the way back is reported but does not block the new version.
  if (!copied.result) {
    logging::LogDegradation(
        logger_, "previous plugin version pointer not preserved",
        "active version metadata could not be copied before pointer update",
        already ? "active version update continues; rollback metadata may be unavailable"
                : "installation continues; rollback metadata may be unavailable",
        "previous plugin version pointer failure details", copied.result.error(), "plugin", name);
  }
  // Failing here does fail the install, but the unpacked version keeps its marker, so the next
  // call skips the download and only retries the pointers.
  if (auto written = shared::WriteVersionPointer(plugin_path, shared::kActiveVersionFile, version);
      !written) {
    return base::Fail(base::Wrap(written.error(), "failed to write active version"));
  }
  // A version that was already complete and already active passes without an Info record, so
  // repeated passes stay quiet.
  if (!already) {
    logger_.Info("plugin installed", "plugin", name, "version", version);
  } else if (!was_active || *was_active != version) {
    logger_.Info("plugin version activated", "plugin", name, "version", version, "previous_version",
                 was_active ? *was_active : "");
  }
  return {};
}

base::Result<> PluginInstaller::downloadVersionToDir(const std::string& name,
                                                     const std::string& version,
                                                     const shared::RepoVersion& entry,
                                                     const std::string& version_dir) const {
  // Checked again because this method is public and can be reached without installPlugin.
  if (auto checked = checkNameAndVersion(name, version); !checked) return checked;
  if (!backoff_) return DownloadAndUnpack(name, version, entry, version_dir);
  // A held version returns before anything is touched: no request is sent and the version
  // directory stays as it is. The error carries both ErrInstallHeld and the failure that caused
  // the wait. The remaining time is rounded up, so 1.2 seconds reads as "2s" and a wait still
  // running is not shown as zero.
  if (auto held = backoff_->heldInstall(name, version, entry.SHA256)) {
    return base::Fail(base::WrapBoth(
        ErrInstallHeld, held->cause,
        fmt::format("install of {} {} held for {} (failed attempts: {}): {}", name, version,
                    base::DurationString(std::chrono::ceil<std::chrono::seconds>(held->retry_in)),
                    held->failures, held->cause.Message())));
  }
  // Covers download, unpacking, flushing and marking, so a failure in any of these steps counts
  // towards the wait.
  auto installed = DownloadAndUnpack(name, version, entry, version_dir);
  if (installed) {
    backoff_->noteInstalled(name, version);
  } else if (!downloads_.IsDone()) {
    // An attempt cut short by the manager's stop says nothing of the package.
    const InstallBackoff::Held next =
        backoff_->noteInstallFailure(name, version, entry.SHA256, installed.error());
    logger_.Info("plugin install retry scheduled", "plugin", name, "version", version,
                 "failed_attempts", next.failures, "retry_in", next.retry_in, "error",
                 installed.error());
  }
  return installed;
}

base::Result<> PluginInstaller::DownloadAndUnpack(const std::string& name,
                                                  const std::string& version,
                                                  const shared::RepoVersion& entry,
                                                  const std::string& version_dir) const {
  // Clears leftovers of an interrupted attempt, and also any old marker, which would otherwise
  // vouch for a directory that is only partly refilled.
  RemoveTree(version_dir);
  if (auto made = config::MakeDirectories(version_dir); !made) {
    return base::Fail(base::Wrap(made.error(), "create version directory"));
  }
  // Plain concatenation: no slash is added between the two, so one of them has to bring it.
  const std::string url = repository_->repoBaseURL() + entry.Package;
  logger_.Debug("downloading plugin package", "plugin", name, "version", version, "url",
                httpclient::RedactUrl(url));
  // Kept inside the version directory, so removing that directory also removes a partial archive.
  const std::string download = (fs::path(version_dir) / kDownloadFileName).string();
  auto downloaded = retryWithBackoff(
      kDownloadAttempts, kDownloadRetryBase,
      [&] {
        // A new object for each attempt, since a retry fetches the package from its first byte
        // again.
        DownloadProgress progress(logger_, name, version);
        return downloadFile(url, download, entry.SHA256, &progress);
      },
      logger_, "plugin package download", downloads_);
  if (!downloaded) {
    RemoveTree(version_dir);
    return base::Fail(base::Wrap(downloaded.error(), "download plugin package"));
  }
  // The expected name, version and platform go along with the archive, because the digest alone
  // does not tie its contents to this directory. The archive is deleted before the result is
  // looked at, so it neither stays in the installed version nor gets flushed with it.
  auto manifest = shared::ExtractBpkg(
      download, version_dir,
      {.PluginName = name, .PluginVersion = version, .Platform = std::string(kPluginPlatform)});
  ::unlink(download.c_str());
  if (!manifest) {
    RemoveTree(version_dir);
    return base::Fail(base::Wrap(manifest.error(), "extract plugin package"));
  }
  // The marker vouches for the files: they, and the directory entries leading to them, reach the
  // disk first, so that a power loss cannot leave a marker beside an empty entrypoint.
  const std::string plugin_path = base::PathDir(version_dir);
  // From the inside out: for "store/foo/1.2", first the tree of 1.2, then "foo", which holds the
  // entry for 1.2, then "store", which holds the entry for "foo".
  auto synced = syncTree(version_dir, fs_);
  if (synced) synced = fs_.SyncFile(plugin_path);
  if (synced) synced = fs_.SyncFile(base::PathDir(plugin_path));
  if (!synced) {
    RemoveTree(version_dir);
    return base::Fail(base::Wrap(synced.error(), "sync extracted package"));
  }
  // Has to stay the last step. A failure here leaves the files in place, unlike the failures
  // above; another attempt begins by removing them.
  if (auto marked = shared::WriteInstallComplete(version_dir); !marked) {
    return base::Fail(base::Wrap(marked.error(), "write install marker"));
  }
  return {};
}

base::Result<> PluginInstaller::downloadFile(const std::string& url, const std::string& destination,
                                             const std::string& expected_sha256,
                                             DownloadProgress* progress) const {
  // Declared before `body`, whose consumers refer to both: locals are destroyed in reverse order,
  // so the consumers go first.
  base::UniqueFd file;
  Sha256 hash;
  // Created only once the answer is a 200, so a failed request leaves nothing behind. A file
  // left by an earlier attempt is removed rather than truncated: cutting a written file to
  // nothing makes the file system flush the new one on close.
  auto open_file = [&]() -> base::Result<> {
    // Makes repeated calls harmless: the writer calls this for every block, and it is called once
    // more after the transfer.
    if (file.valid()) return {};
    ::unlink(destination.c_str());
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return base::Fail(base::PathError("open", destination, errno));
    file = base::UniqueFd(fd);
    return {};
  };
  // The digest and the file each on a thread of their own, beside the transfer.
  httpclient::BodyFanout body({
      [&](std::string_view block) -> base::Result<> {
        // `hash` belongs to this consumer and `file` to the other one until Finish returns, which
        // is why neither needs a lock.
        hash.Update(block);
        return {};
      },
      [&](std::string_view block) -> base::Result<> {
        if (auto opened = open_file(); !opened) return opened;
        return WriteAll(file.get(), block, destination);
      },
  });
  // The size limit is 600 << 20, or 629145600 bytes. The transfer ends early when `downloads_`
  // ends.
  auto got = repository_->httpClient().Get(
      downloads_, url, kMaxPackageBytes,
      [&](std::string_view chunk) {
        if (progress) progress->Received(chunk.size());
        return body.Push(chunk);
      },
      [&](int64_t announced) {
        if (progress) progress->Announced(announced);
      });
  // Whatever happened, the consumers end here, before the file or the digest is looked at.
  auto consumed = body.Finish();
  // No answer at all comes first, then a status other than 200, and only then the body: each later
  // check relies on the earlier ones having passed.
  if (!got) return base::Fail(got.error());
  if (got->status != 200) {
    return base::Fail(
        base::Errorf("download failed: HTTP {} for {}", got->status, httpclient::RedactUrl(url)));
  }
  // A broken transfer takes precedence over a consumer's error, so the caller sees the network
  // failure when both occurred.
  std::optional<base::Error> failed = got->body_error;
  if (!failed && !consumed) failed = consumed.error();
  if (!failed) {
    // A 200 with an empty body never reaches the writer, so the file is created here; otherwise
    // the close below would get an invalid descriptor.
    if (auto opened = open_file(); !opened) failed = opened.error();
  }
  // Closed by hand because close can report a write error that write itself did not. release gives
  // up ownership first, so the descriptor is not closed a second time.
  if (!failed && ::close(file.release()) != 0)
    failed = base::PathError("close", destination, errno);
  if (failed) {
    file = base::UniqueFd();
    ::unlink(destination.c_str());
    return base::Fail(*failed);
  }
  const std::string actual = hash.Hex();
  // Compared as text, so an expected digest in upper-case hex would not match. The file is
  // removed, leaving no unverified archive for the unpacking step.
  if (actual != expected_sha256) {
    ::unlink(destination.c_str());
    return base::Fail(base::Errorf("hash mismatch: expected {}, got {}", expected_sha256, actual));
  }
  return {};
}

void PluginInstaller::prunePluginVersions(int keep) const {
  auto names = listInstalledPlugins(plugin_dir_);
  if (!names) {
    logging::LogDegradation(logger_, "plugin version pruning deferred",
                            "plugin directory could not be read",
                            "installed versions remain unchanged; verify plugin directory access",
                            "plugin directory pruning failure details", names.error());
    return;
  }
  for (const std::string& name : *names) {
    const std::string plugin_path = (fs::path(plugin_dir_) / name).string();
    // A link could lead pruning out of the store; only real directories are plugins.
    std::error_code ignored;
    // symlink_status looks at the link itself and not its target. If the lookup fails, the result
    // is not a directory either, and the entry is skipped.
    if (!fs::is_directory(fs::symlink_status(plugin_path, ignored))) continue;
    // Without an active version there is nothing to measure old versions against, as during a
    // first installation, so the plugin is left alone.
    if (!shared::ReadVersionPointer(plugin_path, shared::kActiveVersionFile)) continue;
    auto removed = shared::PruneOldVersions(plugin_path, keep);
    // One plugin's failure is logged and the loop goes on with the next.
    if (!removed) {
      logging::LogDegradation(
          logger_, "plugin versions not pruned", "old version directories could not be removed",
          "installed versions remain available; verify plugin directory "
          "permissions",
          "plugin version pruning failure details", removed.error(), "plugin", name);
    } else if (*removed > 0) {
      logger_.Info("pruned old plugin versions", "plugin", name, "removed", *removed);
    }
  }
}

}  // namespace belmoric::plugin_manager
