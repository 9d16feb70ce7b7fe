/*
 * Decides whether a file or directory could have been written by somebody other than the process's
 * user, and words the refusals. CheckOwnFile judges an open descriptor from a single fstat: owner,
 * then write bits, then link count, the first failure giving the reason. CheckOwnDirectory leaves
 * the judging to WalkToDirectory and turns its findings into a result.
 */
#include "internal/base/own_file.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/directory_walk.h"
#include "internal/base/os_error.h"

namespace belmoric::base {
namespace {

bool OthersMayWrite(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

Error NotOwnFile(std::string reason) {
  return WrapWithMessage(ErrNotOwnFile, std::move(reason));
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: a regular file's
// st_mode of 0100602 is shown as 0602.
Error WritableByOthers(std::string_view path, mode_t mode) {
  return NotOwnFile(fmt::format("{} can be written by users other than its owner (mode {:04o})",
                                path, mode & 07777));
}

Result<> CheckOwnFile(int fd, std::string_view path) {
  struct stat info {};
  // Asks about the open descriptor, so the answer concerns the very file the caller will read,
  // even if `path` has since come to name another.
  if (::fstat(fd, &info) != 0) return Fail(PathError("stat", path, errno));
  if (info.st_uid != ::geteuid()) {
    return Fail(NotOwnFile(fmt::format("{} is owned by uid {}, not by the agent's uid {}", path,
                                       info.st_uid, ::geteuid())));
  }
  if (OthersMayWrite(info)) return Fail(WritableByOthers(path, info.st_mode));
  // Only regular files are counted, since a directory commonly has several links without having
  // been given a second name.
  if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
    return Fail(NotOwnFile(fmt::format("{} has {} names (hard links)", path, info.st_nlink)));
  }
  return {};
}

Result<> CheckOwnDirectory(const std::string& path) {
  auto walked = WalkToDirectory(path);
  if (!walked) return Fail(walked.error());
  // The walk can succeed and still report a directory open to others, so both outcomes have to be
  // checked.
  if (walked->open_to_others) return Fail(*walked->open_to_others);
  return {};
}

}  // namespace belmoric::base
