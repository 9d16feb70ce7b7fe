/*
 * Lists directories, reads files and removes trees through POSIX calls, turning a failed call into
 * a path error built from its errno. Listing by path and recursive removal share one helper that
 * works on an open descriptor. Removal reaches entries by name relative to their parent's
 * descriptor, so the full path it carries along serves only for error messages. The public
 * functions test a path for NUL before the first system call.
 */
#include "internal/shared/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/error.h"
#include "internal/base/os_error.h"
#include "internal/base/unique_fd.h"

namespace belmoric::shared {

namespace {

// Takes ownership of dir_fd: it is closed on every return, by close when fdopendir fails and by
// closedir afterwards, so a caller must not use it again.
base::Result<std::vector<DirEntry>> ListFd(int dir_fd, const std::string& path) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dir_fd);
    return base::Fail(base::PathError("fdopendir", path, err));
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return base::Fail(base::PathError("readdirent", path, err));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report a type. A stat that does not follow links then decides, and
    // an entry it cannot examine counts as not a directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

base::Result<void> RemoveAt(int parent_fd, const std::string& name, const std::string& path) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM)
    return base::Fail(base::PathError("unlinkat", path, errno));
  // With O_NOFOLLOW a symbolic link here fails to open instead of leading the removal into its
  // target.
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("openat", path, errno));
  // ListFd closes the descriptor it gets, so it works on a duplicate while dir stays open as the
  // parent of the entries removed below.
  const int list_fd = ::dup(fd);
  base::UniqueFd dir(fd);
  if (list_fd < 0) return base::Fail(base::PathError("dup", path, errno));
  auto entries = ListFd(list_fd, path);
  if (!entries) return base::Fail(entries.error());
  for (const DirEntry& entry : *entries) {
    if (auto removed = RemoveAt(dir.get(), entry.name, path + "/" + entry.name); !removed) {
      return removed;
    }
  }
  // A directory can be removed only once it is empty, so this comes after its entries.
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("unlinkat", path, errno));
  }
  return {};
}

}  // namespace

bool UsablePath(std::string_view path) {
  return path.find('\0') == std::string_view::npos;
}

base::Result<std::vector<DirEntry>> ReadDirectory(const std::string& path) {
  if (!UsablePath(path)) return base::Fail(base::PathError("open", path, EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return ListFd(fd, path);
}

base::Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  if (!UsablePath(path)) return base::Fail(base::PathError("open", path, EINVAL));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::PathError("open", path, errno));
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
      if (content.size() > max_bytes) {
        return base::Fail(base::Errorf("{} is larger than {} bytes", path, max_bytes));
      }
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return base::Fail(base::PathError("read", path, errno));
    }
  }
}

base::Result<void> RemoveTree(const std::string& path) {
  if (!UsablePath(path)) return base::Fail(base::PathError("unlinkat", path, EINVAL));
  return RemoveAt(AT_FDCWD, path, path);
}

int StatErrno(const std::string& path) {
  if (!UsablePath(path)) return EINVAL;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace belmoric::shared
