#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::plugin_runtime {

// A new file being written; it stays open until Close.
class ReceiptFileWriter {
 public:
  virtual ~ReceiptFileWriter() = default;
  virtual base::Result<> Write(std::string_view data) = 0;
  // Flushes what was written to the disk.
  virtual base::Result<> Sync() = 0;
  virtual base::Result<> Close() = 0;
};

// The file-system operations the receipts store is made of. The store reaches the disk only
// through this, so that a test can see the order of the steps of a write and fail or cut short
// any one of them. Errors read like OS errors ("open <path>: permission denied").
class ReceiptFileSystem {
 public:
  virtual ~ReceiptFileSystem() = default;

  // The whole file; base::ErrNotExist is in the chain when there is none.
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  // The directory and its missing parents, each one created with exactly `mode` whatever the
  // process's file-creation mask; directories that exist are left as they are.
  virtual base::Result<> MakeDirectories(const std::string& dir, mode_t mode) = 0;
  // A file that did not exist, with exactly the permission bits `mode`; anything at the name,
  // a link included, makes it fail (a link is never followed).
  virtual base::Result<std::unique_ptr<ReceiptFileWriter>> CreateNew(const std::string& path,
                                                                     mode_t mode) = 0;
  virtual base::Result<> Rename(const std::string& from, const std::string& to) = 0;
  // Flushes the directory's entries, so that a rename in it survives a power cut.
  virtual base::Result<> SyncDirectory(const std::string& dir) = 0;
  // Removes a file or link, never what a link points at; nothing at the name is no error.
  virtual base::Result<> Remove(const std::string& path) = 0;
  // The names of the entries of the directory, without "." and "..".
  virtual base::Result<std::vector<std::string>> ListDirectory(const std::string& dir) = 0;
};

// The operating system's file system.
ReceiptFileSystem& OsReceiptFileSystem();

}  // namespace belmoric::plugin_runtime
