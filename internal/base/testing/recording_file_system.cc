/*
 * Puts a recorder in front of the real file system: an operation first passes through Enter, which
 * notes it and says whether it is to fail. An errno from Enter becomes the returned error; without
 * one, the call goes on to OsFileSystem. Files from CreateNew report to the same recorder, so
 * their steps and those of the file system form one sequence in the order they were entered.
 */
#include "internal/base/testing/recording_file_system.h"

#include <cerrno>

#include "internal/base/os_error.h"

namespace belmoric::base::testing {
namespace {

// An errno that no real operation gives, standing for "the process is gone".
constexpr int kCrashed = ECANCELED;

class RecordingNewFile final : public NewFile {
 public:
  RecordingNewFile(RecordingFileSystem& fs, std::unique_ptr<NewFile> real, std::string path)
      : fs_(fs), real_(std::move(real)), path_(std::move(path)) {}

  Result<> Write(std::string_view data) override {
    if (auto fault = fs_.Enter("write", path_)) {
      // A set fault leaves half the data in the file, 3 bytes of 7 for example, while a crash adds
      // nothing. The caller gets the set fault, so the outcome of this shortened write is dropped.
      if (*fault != kCrashed) (void)real_->Write(data.substr(0, data.size() / 2));
      return base::Fail(PathError("write", path_, *fault));
    }
    return real_->Write(data);
  }
  Result<> Sync() override {
    if (auto fault = fs_.Enter("sync", path_)) return base::Fail(PathError("sync", path_, *fault));
    return real_->Sync();
  }
  Result<> SetOwner(uid_t uid, gid_t gid) override {
    if (auto fault = fs_.Enter("chown", path_)) {
      return base::Fail(PathError("chown", path_, *fault));
    }
    return real_->SetOwner(uid, gid);
  }
  Result<> Close() override {
    if (auto fault = fs_.Enter("close", path_)) {
      return base::Fail(PathError("close", path_, *fault));
    }
    return real_->Close();
  }

 private:
  // Held by reference, so the recorder must outlive the files it hands out.
  RecordingFileSystem& fs_;
  std::unique_ptr<NewFile> real_;
  const std::string path_;
};

}  // namespace

Result<std::string> RecordingFileSystem::ReadFile(const std::string& path) {
  // The fault is looked up under "read", but the error is built with "open".
  if (auto fault = Enter("read", path)) return base::Fail(PathError("open", path, *fault));
  return OsFileSystem().ReadFile(path);
}

Result<std::string> RecordingFileSystem::ReadOwnFile(const std::string& path) {
  if (auto fault = Enter("read", path)) return base::Fail(PathError("open", path, *fault));
  return OsFileSystem().ReadOwnFile(path);
}

Result<> RecordingFileSystem::MakeDirectories(const std::string& dir, mode_t mode) {
  if (auto fault = Enter("mkdir", dir)) return base::Fail(PathError("mkdir", dir, *fault));
  return OsFileSystem().MakeDirectories(dir, mode);
}

Result<std::unique_ptr<NewFile>> RecordingFileSystem::CreateNew(const std::string& path,
                                                                mode_t mode) {
  if (auto fault = Enter("create", path)) return base::Fail(PathError("open", path, *fault));
  auto real = OsFileSystem().CreateNew(path, mode);
  // A create that fails for real stays in the record and passes on its own error.
  if (!real) return base::Fail(real.error());
  return std::make_unique<RecordingNewFile>(*this, std::move(*real), path);
}

Result<> RecordingFileSystem::Rename(const std::string& from, const std::string& to) {
  if (auto fault = Enter("rename", from + " " + to)) {
    return base::Fail(PathError("rename", from + " " + to, *fault));
  }
  return OsFileSystem().Rename(from, to);
}

Result<> RecordingFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (auto fault = Enter("rename", from + " " + to)) {
    return base::Fail(PathError("rename", from + " " + to, *fault));
  }
  return OsFileSystem().RenameNoReplace(from, to);
}

Result<> RecordingFileSystem::SyncDirectory(const std::string& dir) {
  if (auto fault = Enter("sync-dir", dir)) return base::Fail(PathError("sync", dir, *fault));
  return OsFileSystem().SyncDirectory(dir);
}

Result<> RecordingFileSystem::SyncFile(const std::string& path) {
  if (auto fault = Enter("sync", path)) return base::Fail(PathError("sync", path, *fault));
  return OsFileSystem().SyncFile(path);
}

Result<> RecordingFileSystem::Remove(const std::string& path) {
  if (auto fault = Enter("remove", path)) return base::Fail(PathError("remove", path, *fault));
  return OsFileSystem().Remove(path);
}

Result<std::vector<std::string>> RecordingFileSystem::ListDirectory(const std::string& dir) {
  if (auto fault = Enter("list", dir)) return base::Fail(PathError("open", dir, *fault));
  return OsFileSystem().ListDirectory(dir);
}

void RecordingFileSystem::Fail(const std::string& step, int error) {
  MutexLock lock(mu_);
  // A step holds one pending fault at most: a second call before it is used replaces the error.
  failures_[step] = error;
}

void RecordingFileSystem::Observe(
    std::function<void(const std::string& step, const std::string& subject)> observer) {
  MutexLock lock(mu_);
  observer_ = std::move(observer);
}

void RecordingFileSystem::CrashAt(const std::string& step) {
  MutexLock lock(mu_);
  // Only arms the crash, which begins when Enter next meets this step. Once begun it lasts as long
  // as the recorder, since nothing sets crashed_ back.
  crash_at_ = step;
}

std::vector<std::string> RecordingFileSystem::Steps() const {
  MutexLock lock(mu_);
  return steps_;
}

void RecordingFileSystem::ClearSteps() {
  MutexLock lock(mu_);
  // Pending faults, the observer and an armed or begun crash all stay in place.
  steps_.clear();
}

std::optional<int> RecordingFileSystem::Enter(const std::string& step, const std::string& subject) {
  MutexLock lock(mu_);
  // The crash is decided before anything is recorded, so the step it strikes and those after it
  // appear neither in Steps() nor to the observer. With CrashAt("rename"), the sequence create,
  // write, sync, close, rename leaves four entries, the last being the close.
  if (crash_at_ == step) crashed_ = true;
  if (crashed_) return kCrashed;
  steps_.push_back(step + " " + subject);
  if (observer_) observer_(step, subject);
  if (auto found = failures_.find(step); found != failures_.end()) {
    const int error = found->second;
    // A fault is used up by the operation it hits: after Fail("sync", EIO) the first sync fails
    // and the second reaches the disk. The error is copied out first because erasing ends the
    // entry's life.
    failures_.erase(found);
    return error;
  }
  return std::nullopt;
}

}  // namespace belmoric::base::testing
