/*
 * Walks a directory tree depth first and flushes it, contents before the directory that holds
 * them. syncTree opens the root; SyncOpenTree then lists each open directory through Names,
 * examines the entries relative to its descriptor and calls itself for subdirectories. Errors
 * travel up unchanged and stop the walk.
 */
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

// With O_NOFOLLOW the open fails when the last path component is a symbolic link, so a root that
// is itself a link is an error.
constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the directory open on `fd`, without "." and "..".
base::Result<std::vector<std::string>> Names(int fd, const std::string& path) {
  // closedir also closes the descriptor it was given, so the listing gets a duplicate and the
  // caller's `fd` stays open for fstatat and openat.
  const int listing_fd = ::dup(fd);
  if (listing_fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::unique_ptr<DIR, CloseDir> listing(::fdopendir(listing_fd));
  if (!listing) {
    const int err = errno;
    ::close(listing_fd);
    return base::Fail(base::PathError("open", path, err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) return base::Fail(base::PathError("readdirent", path, errno));
  return names;
}

base::Result<> SyncOpenTree(int fd, const std::string& path, base::FileSystem& fs) {
  auto names = Names(fd, path);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    const std::string child = base::PathJoin(path, name);
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::PathError("lstat", child, errno));
    }
    if (S_ISREG(info.st_mode)) {
      if (auto synced = fs.SyncFile(child); !synced) return synced;
    } else if (S_ISDIR(info.st_mode)) {
      base::UniqueFd opened(::openat(fd, name.c_str(), kOpenDirectory));
      if (!opened.valid()) return base::Fail(base::PathError("open", child, errno));
      if (auto synced = SyncOpenTree(opened.get(), child, fs); !synced) return synced;
    }
  }
  // Reached only when everything below was flushed; an empty directory comes straight here.
  return fs.SyncFile(path);
}

}  // namespace

base::Result<> syncTree(const std::string& root, base::FileSystem& fs) {
  base::UniqueFd fd(::open(root.c_str(), kOpenDirectory));
  if (!fd.valid()) return base::Fail(base::PathError("open", root, errno));
  return SyncOpenTree(fd.get(), root, fs);
}

}  // namespace belmoric::plugin_manager
