#include "internal/base/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/base/own_file.h"
#include "internal/base/unique_fd.h"

namespace belmoric::base {
namespace {

bool UsablePath(std::string_view path) {
  return path.find('\0') == std::string_view::npos;
}

Result<> Refused(std::string_view op, const std::string& path) {
  return Fail(PathError(op, path, EINVAL));
}

Result<> OpenAndSync(const std::string& path, int flags) {
  if (!UsablePath(path)) return Refused("open", path);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", path, errno));
  return {};
}

class OsNewFile final : public NewFile {
 public:
  OsNewFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<> Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", path_, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<> Sync() override {
    if (::fsync(fd_.get()) != 0) return Fail(PathError("sync", path_, errno));
    return {};
  }
  Result<> SetOwner(uid_t uid, gid_t gid) override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Fail(PathError("stat", path_, errno));
    if (st.st_uid == uid && st.st_gid == gid) return {};
    if (::fchown(fd_.get(), uid, gid) != 0) return Fail(PathError("chown", path_, errno));
    return {};
  }
  Result<> Close() override {
    if (fd_.Close() != 0) return Fail(PathError("close", path_, errno));
    return {};
  }

 private:
  UniqueFd fd_;
  const std::string path_;
};

class OsFileSystemImpl final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    if (!UsablePath(path)) return Fail(PathError("open", path, EINVAL));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Fail(PathError("open", path, errno));
    return ReadAll(fd.get(), path);
  }

  Result<std::string> ReadOwnFile(const std::string& path) override {
    if (!UsablePath(path)) return Fail(PathError("open", path, EINVAL));
    // Not blocking, so that a FIFO at the name opens at once instead of waiting for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == ELOOP) {
      return Fail(WrapWithMessage(ErrNotOwnFile, path + " is a symbolic link"));
    }
    if (!fd.valid()) return Fail(PathError("open", path, errno));
    if (auto own = CheckOwnFile(fd.get(), path); !own) return Fail(own.error());
    return ReadAll(fd.get(), path);
  }

  Result<> MakeDirectories(const std::string& dir, mode_t mode) override {
    if (!UsablePath(dir)) return Refused("mkdir", dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Fail(PathError("mkdir", dir, ENOTDIR));
    }
    const std::string parent = PathDir(dir);
    if (parent != dir) {
      if (auto made = MakeDirectories(parent, mode); !made) return made;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
      const int err = errno;
      // Another writer may have made it meanwhile.
      if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return Fail(PathError("mkdir", dir, err));
    }
    if (::chmod(dir.c_str(), mode) != 0) return Fail(PathError("chmod", dir, errno));
    return {};
  }

  Result<std::unique_ptr<NewFile>> CreateNew(const std::string& path, mode_t mode) override {
    if (!UsablePath(path)) return Fail(PathError("open", path, EINVAL));
    // The creation mode already holds no more bits than wanted, so the content is never more
    // readable than the finished file.
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!fd.valid()) return Fail(PathError("open", path, errno));
    if (::fchmod(fd.get(), mode & 0777) != 0) return Fail(PathError("chmod", path, errno));
    return std::make_unique<OsNewFile>(std::move(fd), path);
  }

  Result<> Rename(const std::string& from, const std::string& to) override {
    if (!UsablePath(from) || !UsablePath(to)) return Refused("rename", from + " " + to);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(PathError("rename", from + " " + to, errno));
    }
    return {};
  }

  Result<> SyncDirectory(const std::string& dir) override {
    return OpenAndSync(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  Result<> SyncFile(const std::string& path) override {
    return OpenAndSync(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }

  Result<> Remove(const std::string& path) override {
    if (!UsablePath(path)) return Refused("remove", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(PathError("remove", path, errno));
    }
    return {};
  }

  Result<std::vector<std::string>> ListDirectory(const std::string& dir) override {
    if (!UsablePath(dir)) return Fail(PathError("open", dir, EINVAL));
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
    if (!stream) return Fail(PathError("open", dir, errno));
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return Fail(PathError("readdir", dir, errno));
    return names;
  }
};

}  // namespace

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return Fail(PathError("read", path, errno));
    }
  }
}

FileSystem& OsFileSystem() {
  static OsFileSystemImpl os;
  return os;
}

}  // namespace belmoric::base
