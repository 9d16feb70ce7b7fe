#include "internal/modules/plugin_manager/durable_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/base/unique_fd.h"

namespace belmoric::plugin_manager {
namespace {

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the directory open on `fd`, without "." and "..".
base::Result<std::vector<std::string>> Names(int fd, const std::string& path) {
  const int listing_fd = ::dup(fd);
  if (listing_fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::unique_ptr<DIR, CloseDir> listing(::fdopendir(listing_fd));
  if (!listing) {
    const int err = errno;
    ::close(listing_fd);
    return base::Fail(base::PathError("open", path, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) return base::Fail(base::PathError("readdirent", path, errno));
  return names;
}

base::Result<> SyncOpenTree(int fd, const std::string& path, const SyncFile& sync) {
  auto names = Names(fd, path);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    const std::string child = base::PathJoin(path, name);
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::PathError("lstat", child, errno));
    }
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
    base::UniqueFd opened(
        ::openat(fd, name.c_str(),
                 S_ISDIR(info.st_mode) ? kOpenDirectory : O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) return base::Fail(base::PathError("open", child, errno));
    auto synced =
        S_ISDIR(info.st_mode) ? SyncOpenTree(opened.get(), child, sync) : sync(opened.get(), child);
    if (!synced) return synced;
  }
  return sync(fd, path);
}

}  // namespace

base::Result<> fsyncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return base::Fail(base::PathError("sync", path, errno));
  return {};
}

base::Result<> syncTree(const std::string& root, const SyncFile& sync) {
  base::UniqueFd fd(::open(root.c_str(), kOpenDirectory));
  if (!fd.valid()) return base::Fail(base::PathError("open", root, errno));
  return SyncOpenTree(fd.get(), root, sync);
}

base::Result<> syncDirectory(const std::string& path, const SyncFile& sync) {
  base::UniqueFd fd(::open(path.c_str(), kOpenDirectory));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  return sync(fd.get(), path);
}

}  // namespace belmoric::plugin_manager
