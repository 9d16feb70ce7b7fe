#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::base {

// A new file being written; it stays open until Close.
class NewFile {
 public:
  virtual ~NewFile() = default;
  virtual Result<> Write(std::string_view data) = 0;
  // Flushes what was written to the disk.
  virtual Result<> Sync() = 0;
  // Gives the file to `uid` and `gid`; a file that is theirs already is left as it is.
  virtual Result<> SetOwner(uid_t uid, gid_t gid) = 0;
  virtual Result<> Close() = 0;
};

// The file-system operations the agent's durable writers are made of. A writer that reaches the
// disk only through this lets a test see the order of the steps of a write and fail or cut short
// any one of them (base/testing's RecordingFileSystem). Errors read like OS errors
// ("open <path>: permission denied"), and a path holding a NUL byte is refused with "invalid
// argument" instead of being cut short at the NUL by the system call.
//
// Every operation but ReadFile reaches its directory as WalkToDirectory (directory_walk.h) does:
// a link on the way that a user other than the agent's and root can have put there or can change
// is not followed, and the operation fails with ErrNotOwnFile in the chain, so that no such user
// can lead a write of root's into a directory of their choosing.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file; ErrNotExist is in the chain when there is none.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // The whole file when it is one only the agent's own user can have written (CheckOwnFile of
  // own_file.h); a link at the name is refused, never followed. ErrNotExist is in the chain when
  // there is nothing at the name, ErrNotOwnFile when there is something else.
  virtual Result<std::string> ReadOwnFile(const std::string& path) = 0;
  // The directory and its missing parents, each one created with exactly `mode` whatever the
  // process's file-creation mask; directories that exist are left as they are.
  virtual Result<> MakeDirectories(const std::string& dir, mode_t mode) = 0;
  // A file that did not exist, with exactly the permission bits `mode` from its creation on;
  // anything at the name, a link included, makes it fail (a link is never followed).
  virtual Result<std::unique_ptr<NewFile>> CreateNew(const std::string& path, mode_t mode) = 0;
  virtual Result<> Rename(const std::string& from, const std::string& to) = 0;
  // As Rename, but never over anything at `to`: ErrExist is in the chain when something is there.
  virtual Result<> RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Flushes the directory's entries, so that a rename in it survives a power cut.
  virtual Result<> SyncDirectory(const std::string& dir) = 0;
  // Flushes the regular file or directory at `path` to disk; a link there is not followed, and
  // fails.
  virtual Result<> SyncFile(const std::string& path) = 0;
  // Removes a file or link, never what a link points at; nothing at the name is no error.
  virtual Result<> Remove(const std::string& path) = 0;
  // The names of the entries of the directory, without "." and "..".
  virtual Result<std::vector<std::string>> ListDirectory(const std::string& dir) = 0;
};

// The operating system's file system.
FileSystem& OsFileSystem();

// What is left to read of the open file `fd`; errors read "read <path>: <reason>".
Result<std::string> ReadAll(int fd, const std::string& path);

}  // namespace belmoric::base
