/*
 * Passes file operations on to the real file system after asking Enter whether each should fail.
 * Enter is the one gate: it records the step and answers with an errno when a fault is due, which
 * the caller turns into a path error. The writers that CreateNew hands out go through the same
 * gate, so steps on files and on directories share one order, one set of faults and one crash.
 */
#include "internal/modules/plugin_runtime/hosttransition/testing/recording_file_system.h"

#include <cerrno>

#include "internal/base/os_error.h"

namespace belmoric::plugin_runtime::testing {
namespace {

// An errno that no real operation gives, standing for "the process is gone".
constexpr int kCrashed = ECANCELED;

// Holds a reference to the file system that made it, which therefore has to outlive it.
class RecordingWriter final : public ReceiptFileWriter {
 public:
  RecordingWriter(RecordingFileSystem& fs, std::unique_ptr<ReceiptFileWriter> real,
                  std::string path)
      : fs_(fs), real_(std::move(real)), path_(std::move(path)) {}

  base::Result<> Write(std::string_view data) override {
    if (auto fault = fs_.Enter("write", path_)) {
      // A plain fault leaves the first half in the file: 10 bytes give 5, a single byte gives
      // none. The result is dropped because the call fails with the set fault either way.
      if (*fault != kCrashed) (void)real_->Write(data.substr(0, data.size() / 2));
      return base::Fail(base::PathError("write", path_, *fault));
    }
    return real_->Write(data);
  }
  base::Result<> Sync() override {
    if (auto fault = fs_.Enter("sync", path_))
      return base::Fail(base::PathError("sync", path_, *fault));
    return real_->Sync();
  }
  base::Result<> Close() override {
    if (auto fault = fs_.Enter("close", path_)) {
      return base::Fail(base::PathError("close", path_, *fault));
    }
    return real_->Close();
  }

 private:
  RecordingFileSystem& fs_;
  std::unique_ptr<ReceiptFileWriter> real_;
  const std::string path_;
};

}  // namespace

base::Result<std::string> RecordingFileSystem::ReadFile(const std::string& path) {
  // The error names the operation "open" while the step is "read"; a fault is set by the name of
  // the step.
  if (auto fault = Enter("read", path)) return base::Fail(base::PathError("open", path, *fault));
  return OsReceiptFileSystem().ReadFile(path);
}

base::Result<> RecordingFileSystem::MakeDirectories(const std::string& dir, mode_t mode) {
  if (auto fault = Enter("mkdir", dir)) return base::Fail(base::PathError("mkdir", dir, *fault));
  return OsReceiptFileSystem().MakeDirectories(dir, mode);
}

base::Result<std::unique_ptr<ReceiptFileWriter>> RecordingFileSystem::CreateNew(
    const std::string& path, mode_t mode) {
  if (auto fault = Enter("create", path)) return base::Fail(base::PathError("open", path, *fault));
  auto real = OsReceiptFileSystem().CreateNew(path, mode);
  if (!real) return base::Fail(real.error());
  return std::make_unique<RecordingWriter>(*this, std::move(*real), path);
}

base::Result<> RecordingFileSystem::Rename(const std::string& from, const std::string& to) {
  if (auto fault = Enter("rename", from + " " + to)) {
    return base::Fail(base::PathError("rename", from + " " + to, *fault));
  }
  return OsReceiptFileSystem().Rename(from, to);
}

base::Result<> RecordingFileSystem::SyncDirectory(const std::string& dir) {
  if (auto fault = Enter("sync-dir", dir)) return base::Fail(base::PathError("sync", dir, *fault));
  return OsReceiptFileSystem().SyncDirectory(dir);
}

base::Result<> RecordingFileSystem::Remove(const std::string& path) {
  if (auto fault = Enter("remove", path))
    return base::Fail(base::PathError("remove", path, *fault));
  return OsReceiptFileSystem().Remove(path);
}

base::Result<std::vector<std::string>> RecordingFileSystem::ListDirectory(const std::string& dir) {
  if (auto fault = Enter("list", dir)) return base::Fail(base::PathError("open", dir, *fault));
  return OsReceiptFileSystem().ListDirectory(dir);
}

void RecordingFileSystem::Fail(const std::string& step, int error) {
  std::lock_guard lock(mu_);
  // One fault per step: setting another before the first has fired replaces it.
  failures_[step] = error;
}

void RecordingFileSystem::CrashAt(const std::string& step) {
  std::lock_guard lock(mu_);
  crash_at_ = step;
}

std::vector<std::string> RecordingFileSystem::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

void RecordingFileSystem::ClearSteps() {
  std::lock_guard lock(mu_);
  // Only the record is emptied; faults still to come and a crash stay in force.
  steps_.clear();
}

std::optional<int> RecordingFileSystem::Enter(const std::string& step, const std::string& subject) {
  std::lock_guard lock(mu_);
  // Checked before the step is recorded, so neither the step of the crash nor any after it shows
  // up in Steps. Nothing resets crashed_, so the crash lasts as long as this object.
  if (crash_at_ == step) crashed_ = true;
  if (crashed_) return kCrashed;
  steps_.push_back(step + " " + subject);
  if (auto found = failures_.find(step); found != failures_.end()) {
    const int error = found->second;
    // Used up by one operation: after a fault on "sync", the first sync fails and the next one
    // runs.
    failures_.erase(found);
    return error;
  }
  return std::nullopt;
}

}  // namespace belmoric::plugin_runtime::testing
