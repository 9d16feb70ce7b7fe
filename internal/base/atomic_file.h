#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/file_system.h"
#include "internal/base/result.h"

namespace belmoric::base {

// Writes `data` into a file that did not exist at `path`, whose permission bits are exactly
// `mode` from its creation on (the process's file-creation mask does not narrow them), and
// flushes it to disk. Exclusive creation never follows a link planted at the name. Errors read
// like OS errors ("open <path>: file exists").
Result<> WriteNewFile(const std::string& path, std::string_view data, mode_t mode,
                      FileSystem& fs = OsFileSystem());

// The text put before each failure of a replacement ("<context>: <cause>"); an empty text leaves
// the cause as it is.
struct ReplaceMessages {
  std::string_view write_failed;
  std::string_view rename_failed;
};

// The one way the agent replaces a file so that a crash or a power cut at any point leaves either
// the old file or the new one, whole, under the final name: the new text goes to `temporary`
// (whatever was at that name, a planted link included, is removed, never followed), is flushed,
// and is renamed over `target`; the directory is then flushed too. Nothing is left at
// `temporary` after a failure, nor after the replacement is dropped unfinished.
//
// A caller with the whole text calls Stage and then Commit (or ReplaceFile, both at once); one
// that streams it calls Begin, Append as often as it needs, Finish, then Commit. A caller that
// must know the new text is on disk before it does what it cannot take back does that between
// Stage and Commit.
class StagedReplacement {
 public:
  static Result<StagedReplacement> Begin(std::string target, std::string temporary, mode_t mode,
                                         const ReplaceMessages& messages,
                                         FileSystem& fs = OsFileSystem());
  // Begin, Append and Finish in one.
  static Result<StagedReplacement> Stage(std::string target, std::string temporary,
                                         std::string_view data, mode_t mode,
                                         const ReplaceMessages& messages,
                                         FileSystem& fs = OsFileSystem());
  StagedReplacement(StagedReplacement&& other) noexcept;
  StagedReplacement& operator=(StagedReplacement&& other) noexcept;
  ~StagedReplacement();

  // Until Finish. A failed Append removes `temporary`, and the replacement is over; a failed
  // SetOwner leaves it going, for the caller to carry on or drop.
  Result<> Append(std::string_view data);
  Result<> SetOwner(uid_t uid, gid_t gid);
  // Flushes the new text to disk and closes it.
  Result<> Finish();
  // Closes the new text without flushing it, for a file that need not outlive a power cut.
  Result<> Close();

  // Once only, after Finish or Close; a failed rename removes `temporary`. A failure to flush the
  // directory after the rename is not reported: the rename is done and cannot be taken back.
  Result<> Commit();
  // Commit without the flush of the directory, for a caller that flushes it itself and reports
  // its failure.
  Result<> Rename();

 private:
  enum class State { kWriting, kStaged, kOver };

  StagedReplacement(FileSystem& fs, std::string target, std::string temporary,
                    std::unique_ptr<NewFile> file, const ReplaceMessages& messages);
  Result<> End(bool flush);
  Result<> Abandon(const Error& cause, std::string_view context);
  void Discard();

  FileSystem* fs_;
  std::string target_;
  std::string temporary_;
  std::unique_ptr<NewFile> file_;
  std::string write_failed_;
  std::string rename_failed_;
  State state_ = State::kWriting;
};

// Stage and Commit in one.
Result<> ReplaceFile(const std::string& target, const std::string& temporary, std::string_view data,
                     mode_t mode, const ReplaceMessages& messages, FileSystem& fs = OsFileSystem());

}  // namespace belmoric::base
