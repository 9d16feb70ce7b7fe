/*
 * Writes new files and replaces existing ones through a temporary file that is renamed over the
 * target. A StagedReplacement moves from kWriting through kStaged to kOver, and a step called in
 * the wrong state fails with an error shaped like one from the system. A failed write, flush,
 * close or rename goes through Abandon, which removes the temporary file and ends the replacement;
 * the destructor does the same for one that was dropped.
 */
#include "internal/base/atomic_file.h"

#include <cerrno>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/file_path.h"
#include "internal/base/os_error.h"

namespace belmoric::base {
namespace {

Error WithContext(const Error& cause, std::string_view context) {
  return context.empty() ? cause : Wrap(cause, context);
}

}  // namespace

// Stops at the first step that fails. The file is visible under its final name from its creation
// on, so others can see it before it is complete. The result of Close counts as well, since some
// file systems report a failed write only then.
Result<> WriteNewFile(const std::string& path, std::string_view data, mode_t mode, FileSystem& fs) {
  auto file = fs.CreateNew(path, mode);
  if (!file) return Fail(file.error());
  if (auto written = (*file)->Write(data); !written) return written;
  if (auto synced = (*file)->Sync(); !synced) return synced;
  return (*file)->Close();
}

Result<StagedReplacement> StagedReplacement::Begin(std::string target, std::string temporary,
                                                   mode_t mode, const ReplaceMessages& messages,
                                                   FileSystem& fs) {
  // No StagedReplacement exists yet whose destructor would clean up, so this path removes the
  // temporary name itself.
  auto fail = [&](const Error& cause) -> Result<StagedReplacement> {
    (void)fs.Remove(temporary);
    return Fail(WithContext(cause, messages.write_failed));
  };
  // Whatever sits at the temporary name was left by a crash or planted; removing it removes a
  // link, not what the link points at. What cannot be removed makes the exclusive creation fail.
  (void)fs.Remove(temporary);
  auto file = fs.CreateNew(temporary, mode);
  if (!file) return fail(file.error());
  // The strings are moved only here, after the last use of `fail`, which holds `temporary` by
  // reference.
  return StagedReplacement(fs, std::move(target), std::move(temporary), std::move(*file), messages);
}

Result<StagedReplacement> StagedReplacement::Stage(std::string target, std::string temporary,
                                                   std::string_view data, mode_t mode,
                                                   const ReplaceMessages& messages,
                                                   FileSystem& fs) {
  auto staged = Begin(std::move(target), std::move(temporary), mode, messages, fs);
  if (!staged) return staged;
  // Append and Finish have already removed the temporary file when they fail, so only the error is
  // passed on.
  if (auto appended = staged->Append(data); !appended) return Fail(appended.error());
  if (auto finished = staged->Finish(); !finished) return Fail(finished.error());
  return staged;
}

// The messages are copied into strings, because ReplaceMessages holds views and the replacement
// may outlive the texts behind them.
StagedReplacement::StagedReplacement(FileSystem& fs, std::string target, std::string temporary,
                                     std::unique_ptr<NewFile> file, const ReplaceMessages& messages)
    : fs_(&fs),
      target_(std::move(target)),
      temporary_(std::move(temporary)),
      file_(std::move(file)),
      write_failed_(messages.write_failed),
      rename_failed_(messages.rename_failed) {}

// The source is left in kOver, so its destructor does not remove the temporary file that this
// object now owns.
StagedReplacement::StagedReplacement(StagedReplacement&& other) noexcept
    : fs_(other.fs_),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)),
      write_failed_(std::move(other.write_failed_)),
      rename_failed_(std::move(other.rename_failed_)),
      state_(std::exchange(other.state_, State::kOver)) {}

StagedReplacement& StagedReplacement::operator=(StagedReplacement&& other) noexcept {
  if (this != &other) {
    // Ends this object's own replacement first; once its names are overwritten, nothing could
    // remove its temporary file.
    Discard();
    fs_ = other.fs_;
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    file_ = std::move(other.file_);
    write_failed_ = std::move(other.write_failed_);
    rename_failed_ = std::move(other.rename_failed_);
    state_ = std::exchange(other.state_, State::kOver);
  }
  return *this;
}

StagedReplacement::~StagedReplacement() {
  Discard();
}

void StagedReplacement::Discard() {
  // Makes a second call do nothing, so Abandon may run before the destructor.
  if (std::exchange(state_, State::kOver) == State::kOver) return;
  // Closed before the removal, so that no descriptor keeps the removed file's blocks.
  file_.reset();
  (void)fs_->Remove(temporary_);
}

// `cause` must not live inside the open file, which Discard destroys before the message is built.
Result<> StagedReplacement::Abandon(const Error& cause, std::string_view context) {
  Discard();
  return Fail(WithContext(cause, context));
}

Result<> StagedReplacement::Append(std::string_view data) {
  if (state_ != State::kWriting) return Fail(PathError("write", temporary_, EBADF));
  if (auto written = file_->Write(data); !written) return Abandon(written.error(), write_failed_);
  return {};
}

Result<> StagedReplacement::SetOwner(uid_t uid, gid_t gid) {
  if (state_ != State::kWriting) return Fail(PathError("chown", temporary_, EBADF));
  return file_->SetOwner(uid, gid);
}

Result<> StagedReplacement::Finish() {
  return End(/*flush=*/true);
}

Result<> StagedReplacement::Close() {
  return End(/*flush=*/false);
}

// The flush needs the open file, so it comes before the close. kStaged is set only after both, so
// Rename refuses text whose closing failed.
Result<> StagedReplacement::End(bool flush) {
  if (state_ != State::kWriting) return Fail(PathError("close", temporary_, EBADF));
  if (flush) {
    if (auto synced = file_->Sync(); !synced) return Abandon(synced.error(), write_failed_);
  }
  if (auto closed = file_->Close(); !closed) return Abandon(closed.error(), write_failed_);
  file_.reset();
  state_ = State::kStaged;
  return {};
}

// Called too early, it fails without touching the file system, and the replacement can still be
// finished and renamed.
Result<> StagedReplacement::Rename() {
  if (state_ != State::kStaged) {
    return Fail(PathError("rename", temporary_ + " " + target_, ENOENT));
  }
  // A rename cannot cross file systems, so `temporary` has to be on the same one as the target.
  if (auto renamed = fs_->Rename(temporary_, target_); !renamed) {
    return Abandon(renamed.error(), rename_failed_);
  }
  // The temporary name is no longer ours after the rename; this keeps the destructor from removing
  // what may be there next.
  state_ = State::kOver;
  return {};
}

Result<> StagedReplacement::Commit() {
  if (auto renamed = Rename(); !renamed) return renamed;
  (void)fs_->SyncDirectory(PathDir(target_));
  return {};
}

Result<> ReplaceFile(const std::string& target, const std::string& temporary, std::string_view data,
                     mode_t mode, const ReplaceMessages& messages, FileSystem& fs) {
  auto staged = StagedReplacement::Stage(target, temporary, data, mode, messages, fs);
  if (!staged) return Fail(staged.error());
  return staged->Commit();
}

}  // namespace belmoric::base
