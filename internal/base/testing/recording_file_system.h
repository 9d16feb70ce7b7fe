#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file_system.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::base::testing {

// The real file system with every operation written down, for a test to read the order of the
// steps of a write, and with faults on call:
//   - Fail(step, errno) makes the next operation of that step fail with that error; a "write"
//     first writes half its data, as a write cut short by a full disk does.
//   - CrashAt(step) makes that operation and every one after it fail without touching the disk,
//     as if the process had died there: nothing cleans up behind it.
// Steps are "read", "mkdir", "create", "write", "sync" (of a new file, or SyncFile), "chown",
// "close", "rename", "sync-dir", "remove", "list"; each entry of Steps() is "<step> <path>"
// ("rename <from> <to>").
class RecordingFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override;
  // Recorded as the step "read".
  Result<std::string> ReadOwnFile(const std::string& path) override;
  Result<> MakeDirectories(const std::string& dir, mode_t mode) override;
  Result<std::unique_ptr<NewFile>> CreateNew(const std::string& path, mode_t mode) override;
  Result<> Rename(const std::string& from, const std::string& to) override;
  // Recorded as the step "rename".
  Result<> RenameNoReplace(const std::string& from, const std::string& to) override;
  Result<> SyncDirectory(const std::string& dir) override;
  Result<> SyncFile(const std::string& path) override;
  Result<> Remove(const std::string& path) override;
  Result<std::vector<std::string>> ListDirectory(const std::string& dir) override;

  void Fail(const std::string& step, int error) BELMORIC_EXCLUDES(mu_);
  // Called with each step and its subject as it is entered, before the fault set for it; it
  // runs under the recorder's lock and must not call back into it.
  void Observe(std::function<void(const std::string& step, const std::string& subject)> observer)
      BELMORIC_EXCLUDES(mu_);
  void CrashAt(const std::string& step) BELMORIC_EXCLUDES(mu_);

  std::vector<std::string> Steps() const BELMORIC_EXCLUDES(mu_);
  void ClearSteps() BELMORIC_EXCLUDES(mu_);

  // Records the step and answers the fault set for it, if any. Used by the files it hands out.
  std::optional<int> Enter(const std::string& step, const std::string& subject)
      BELMORIC_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::string> steps_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, int> failures_ BELMORIC_GUARDED_BY(mu_);
  std::function<void(const std::string&, const std::string&)> observer_ BELMORIC_GUARDED_BY(mu_);
  std::optional<std::string> crash_at_ BELMORIC_GUARDED_BY(mu_);
  bool crashed_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::base::testing
