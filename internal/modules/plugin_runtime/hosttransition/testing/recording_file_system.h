#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/plugin_runtime/hosttransition/receipt_file_system.h"

namespace belmoric::plugin_runtime::testing {

// The real file system with every operation written down, for a test to read the order of the
// steps of a write, and with faults on call:
//   - Fail(step, errno) makes the next operation of that step fail with that error; a "write"
//     first writes half its data, as a write cut short by a full disk does.
//   - CrashAt(step) makes that operation and every one after it fail without touching the disk,
//     as if the process had died there: nothing cleans up behind it.
// Steps are "read", "mkdir", "create", "write", "sync", "close", "rename", "sync-dir",
// "remove", "list"; each entry of Steps() is "<step> <path>" ("rename <from> <to>").
class RecordingFileSystem final : public ReceiptFileSystem {
 public:
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Result<> MakeDirectories(const std::string& dir, mode_t mode) override;
  base::Result<std::unique_ptr<ReceiptFileWriter>> CreateNew(const std::string& path,
                                                             mode_t mode) override;
  base::Result<> Rename(const std::string& from, const std::string& to) override;
  base::Result<> SyncDirectory(const std::string& dir) override;
  base::Result<> Remove(const std::string& path) override;
  base::Result<std::vector<std::string>> ListDirectory(const std::string& dir) override;

  void Fail(const std::string& step, int error);
  void CrashAt(const std::string& step);

  std::vector<std::string> Steps() const;
  void ClearSteps();

  // Records the step and answers the fault set for it, if any. Used by the writers it hands out.
  std::optional<int> Enter(const std::string& step, const std::string& subject);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
  std::map<std::string, int> failures_;
  std::optional<std::string> crash_at_;
  bool crashed_ = false;
};

}  // namespace belmoric::plugin_runtime::testing
