#include "internal/base/own_file.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/base/file_path.h"
#include "internal/base/os_error.h"

namespace belmoric::base {
namespace {

Error NotOwn(std::string reason) {
  return WrapWithMessage(ErrNotOwnFile, std::move(reason));
}

bool OthersMayWrite(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string WritableByOthers(std::string_view path, const struct stat& info) {
  return fmt::format("{} can be written by users other than its owner (mode {:04o})", path,
                     info.st_mode & 07777);
}

}  // namespace

Result<> CheckOwnFile(int fd, std::string_view path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail(PathError("stat", path, errno));
  if (info.st_uid != ::geteuid()) {
    return Fail(NotOwn(fmt::format("{} is owned by uid {}, not by the agent's uid {}", path,
                                   info.st_uid, ::geteuid())));
  }
  if (OthersMayWrite(info)) return Fail(NotOwn(WritableByOthers(path, info)));
  if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
    return Fail(NotOwn(fmt::format("{} has {} names (hard links)", path, info.st_nlink)));
  }
  return {};
}

Result<> CheckOwnDirectory(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(PathError("stat", path, EINVAL));
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr),
                                                          &::free);
  if (!resolved) return Fail(PathError("stat", path, errno));
  std::string dir = resolved.get();
  for (bool ancestor = false;; ancestor = true) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return Fail(PathError("stat", dir, errno));
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
      return Fail(NotOwn(
          fmt::format("{} is owned by uid {}, not by the agent's user or root", dir, info.st_uid)));
    }
    // In a sticky directory only an entry's owner may rename or remove it: one above `path` may
    // let others add names of their own.
    if (OthersMayWrite(info) && !(ancestor && (info.st_mode & S_ISVTX) != 0)) {
      return Fail(NotOwn(WritableByOthers(dir, info)));
    }
    const std::string parent = PathDir(dir);
    if (parent == dir) return {};
    dir = parent;
  }
}

}  // namespace belmoric::base
