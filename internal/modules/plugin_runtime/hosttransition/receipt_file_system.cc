/*
 * Carries out the file operations of a durable replace with direct POSIX calls: make the
 * directories, create a new file, write, sync and close it, rename it, then sync the directory.
 * Creating a file hands back a writer that owns the open descriptor, while the other operations
 * work by path and keep no state between calls. Failures come back as path errors built from
 * errno, or from EINVAL when a path is turned down before the system call. The steps do not
 * enforce their order; the caller must keep it.
 */
#include "internal/modules/plugin_runtime/hosttransition/receipt_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/base/unique_fd.h"
#include "internal/shared/file_ops.h"

namespace belmoric::plugin_runtime {
namespace {

// Reports an unusable path in the same form as a failed system call, so callers need no separate
// handling.
base::Result<> Refused(std::string_view op, const std::string& path) {
  return base::Fail(base::PathError(op, path, EINVAL));
}

class OsFileWriter final : public ReceiptFileWriter {
 public:
  OsFileWriter(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  base::Result<> Write(std::string_view data) override {
    // write may take fewer bytes than it was given: if 4 of 10 are taken, the loop goes round with
    // the other 6. An interrupted call took nothing and is repeated with the same data. Empty data
    // succeeds without a call.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("write", path_, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  base::Result<> Sync() override {
    if (::fsync(fd_.get()) != 0) return base::Fail(base::PathError("sync", path_, errno));
    return {};
  }
  base::Result<> Close() override {
    // Some file systems report a delayed write error only at close, so the result counts as part
    // of the write.
    if (fd_.Close() != 0) return base::Fail(base::PathError("close", path_, errno));
    return {};
  }

 private:
  base::UniqueFd fd_;
  const std::string path_;
};

class OsFileSystem final : public ReceiptFileSystem {
 public:
  base::Result<std::string> ReadFile(const std::string& path) override {
    return shared::ReadWholeFile(path);
  }

  base::Result<> MakeDirectories(const std::string& dir, mode_t mode) override {
    if (!shared::UsablePath(dir)) return Refused("mkdir", dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return base::Fail(base::PathError("mkdir", dir, ENOTDIR));
    }
    const std::string parent = base::PathDir(dir);
    // The recursion ends at a directory that exists or at a path that is its own parent. With only
    // / present, /a/b makes /a first and then /a/b.
    if (parent != dir) {
      if (auto made = MakeDirectories(parent, mode); !made) return made;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
      // The stat below may overwrite errno, and the error returned must be that of mkdir.
      const int err = errno;
      // Another writer may have made it meanwhile.
      if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return base::Fail(base::PathError("mkdir", dir, err));
    }
    // mkdir applies the process's mask, so 0750 under a mask of 0077 would give 0700; chmod sets
    // the full mode. Directories found existing return earlier and keep theirs.
    if (::chmod(dir.c_str(), mode) != 0) return base::Fail(base::PathError("chmod", dir, errno));
    return {};
  }

  base::Result<std::unique_ptr<ReceiptFileWriter>> CreateNew(const std::string& path,
                                                             mode_t mode) override {
    if (!shared::UsablePath(path)) return base::Fail(base::PathError("open", path, EINVAL));
    // O_EXCL makes the call fail when the name is taken, even by a dangling link, so an existing
    // file is never truncated or written through.
    base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
    // The mode given to open is cut by the mask as well. Working on the descriptor changes the
    // file just created, whatever the name refers to by then.
    if (::fchmod(fd.get(), mode & 0777) != 0) {
      return base::Fail(base::PathError("chmod", path, errno));
    }
    return std::make_unique<OsFileWriter>(std::move(fd), path);
  }

  base::Result<> Rename(const std::string& from, const std::string& to) override {
    if (!shared::UsablePath(from) || !shared::UsablePath(to)) {
      return Refused("rename", from + " " + to);
    }
    // rename replaces an existing target in one step, so a reader sees the old file or the new
    // one. Both paths must lie on the same file system, otherwise it fails with EXDEV.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return base::Fail(base::PathError("rename", from + " " + to, errno));
    }
    return {};
  }

  base::Result<> SyncDirectory(const std::string& dir) override {
    if (!shared::UsablePath(dir)) return Refused("open", dir);
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return base::Fail(base::PathError("open", dir, errno));
    if (::fsync(fd.get()) != 0) return base::Fail(base::PathError("sync", dir, errno));
    return {};
  }

  base::Result<> Remove(const std::string& path) override {
    if (!shared::UsablePath(path)) return Refused("remove", path);
    // unlink removes a link and not its target. A name that is already gone counts as success, so
    // callers can clear a leftover without checking for it first.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::PathError("remove", path, errno));
    }
    return {};
  }

  base::Result<std::vector<std::string>> ListDirectory(const std::string& dir) override {
    if (!shared::UsablePath(dir)) return base::Fail(base::PathError("open", dir, EINVAL));
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
    if (!stream) return base::Fail(base::PathError("open", dir, errno));
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on an error, and errno alone tells them apart. It
      // is cleared before each call so that an older value is not taken for a failure; in that
      // case the names read so far are dropped.
      errno = 0;
      const dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return base::Fail(base::PathError("readdir", dir, errno));
    return names;
  }
};

}  // namespace

ReceiptFileSystem& OsReceiptFileSystem() {
  // Built on the first call and shared by all callers, which works because the class has no data
  // members.
  static OsFileSystem os;
  return os;
}

}  // namespace belmoric::plugin_runtime
