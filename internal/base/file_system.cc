#include "internal/base/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/directory_walk.h"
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

// A failure of the walk to a directory, as the operation `op` on `path` reports it: a refusal as it
// is, an error of the system as if the system call had been made on the whole path.
Error WalkFailure(const Error& walk, std::string_view op, const std::string& path) {
  if (Is(walk, ErrNotOwnFile)) return walk;
  if (const Errno* code = As<Errno>(walk)) return PathError(op, path, code->code);
  return walk;
}

// The directory, opened by WalkToDirectory, and the last name of `path`: every operation below
// acts on that name in that directory, so that no link others may have put on the way leads it
// elsewhere.
struct Placed {
  UniqueFd dir;
  std::string name;
};

Result<Placed> Place(const std::string& path, std::string_view op) {
  if (!UsablePath(path)) return Fail(PathError(op, path, EINVAL));
  const std::string name = PathBase(path);
  if (name == "/" || name == "." || name == ".." || path.ends_with('/')) {
    return Fail(PathError(op, path, EINVAL));
  }
  auto walked = WalkToDirectory(PathDir(path));
  if (!walked) return Fail(WalkFailure(walked.error(), op, path));
  return Placed{std::move(walked->fd), name};
}

// Both ends of a rename, placed as Place does.
struct PlacedRename {
  Placed from;
  Placed to;
};

Result<PlacedRename> PlaceRename(const std::string& from, const std::string& to) {
  if (!UsablePath(from) || !UsablePath(to))
    return Fail(PathError("rename", from + " " + to, EINVAL));
  auto source = Place(from, "rename");
  if (!source) return Fail(source.error());
  auto target = Place(to, "rename");
  if (!target) return Fail(target.error());
  return PlacedRename{std::move(*source), std::move(*target)};
}

// The directory at `dir`, reached as WalkToDirectory does, opened to be read or flushed.
Result<UniqueFd> OpenWalked(const std::string& dir, std::string_view op) {
  if (!UsablePath(dir)) return Fail(PathError(op, dir, EINVAL));
  auto walked = WalkToDirectory(dir);
  if (!walked) return Fail(WalkFailure(walked.error(), op, dir));
  UniqueFd opened(::openat(walked->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return Fail(PathError(op, dir, errno));
  return opened;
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
    auto placed = Place(path, "open");
    if (!placed) return Fail(placed.error());
    // Not blocking, so that a FIFO at the name opens at once instead of waiting for a writer.
    UniqueFd fd(::openat(placed->dir.get(), placed->name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == ELOOP) return Fail(NotOwnFile(path + " is a symbolic link"));
    if (!fd.valid()) return Fail(PathError("open", path, errno));
    if (auto own = CheckOwnFile(fd.get(), path); !own) return Fail(own.error());
    return ReadAll(fd.get(), path);
  }

  Result<> MakeDirectories(const std::string& dir, mode_t mode) override {
    if (!UsablePath(dir)) return Refused("mkdir", dir);
    auto walked = WalkToDirectory(dir, {.make_mode = mode});
    if (!walked) return Fail(WalkFailure(walked.error(), "mkdir", dir));
    return {};
  }

  Result<std::unique_ptr<NewFile>> CreateNew(const std::string& path, mode_t mode) override {
    auto placed = Place(path, "open");
    if (!placed) return Fail(placed.error());
    // The creation mode already holds no more bits than wanted, so the content is never more
    // readable than the finished file.
    UniqueFd fd(::openat(placed->dir.get(), placed->name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!fd.valid()) return Fail(PathError("open", path, errno));
    if (::fchmod(fd.get(), mode & 0777) != 0) return Fail(PathError("chmod", path, errno));
    return std::make_unique<OsNewFile>(std::move(fd), path);
  }

  Result<> Rename(const std::string& from, const std::string& to) override {
    auto placed = PlaceRename(from, to);
    if (!placed) return Fail(placed.error());
    const auto& [source, target] = *placed;
    if (::renameat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str()) !=
        0) {
      return Fail(PathError("rename", from + " " + to, errno));
    }
    return {};
  }

  Result<> RenameNoReplace(const std::string& from, const std::string& to) override {
    auto placed = PlaceRename(from, to);
    if (!placed) return Fail(placed.error());
    const auto& [source, target] = *placed;
    if (::renameat2(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EINVAL) return Fail(PathError("rename", from + " " + to, errno));
    // A file system that knows no such rename: a second name, which cannot replace anything,
    // then the first one removed.
    if (::linkat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str(), 0) !=
            0 ||
        ::unlinkat(source.dir.get(), source.name.c_str(), 0) != 0) {
      return Fail(PathError("rename", from + " " + to, errno));
    }
    return {};
  }

  Result<> SyncDirectory(const std::string& dir) override {
    auto opened = OpenWalked(dir, "open");
    if (!opened) return Fail(opened.error());
    if (::fsync(opened->get()) != 0) return Fail(PathError("sync", dir, errno));
    return {};
  }

  Result<> SyncFile(const std::string& path) override {
    auto placed = Place(path, "open");
    if (!placed) return Fail(placed.error());
    UniqueFd fd(
        ::openat(placed->dir.get(), placed->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Fail(PathError("open", path, errno));
    if (::fsync(fd.get()) != 0) return Fail(PathError("sync", path, errno));
    return {};
  }

  Result<> Remove(const std::string& path) override {
    auto placed = Place(path, "remove");
    if (!placed) {
      // Nothing at the name, nor a directory to hold it.
      if (Is(placed.error(), ErrNotExist)) return {};
      return Fail(placed.error());
    }
    if (::unlinkat(placed->dir.get(), placed->name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(PathError("remove", path, errno));
    }
    return {};
  }

  Result<std::vector<std::string>> ListDirectory(const std::string& dir) override {
    auto opened = OpenWalked(dir, "open");
    if (!opened) return Fail(opened.error());
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(opened->get()), ::closedir);
    if (!stream) return Fail(PathError("open", dir, errno));
    opened->release();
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
