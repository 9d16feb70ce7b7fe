#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"

namespace belmoric::base {

// Writes `data` into a file that did not exist at `path`, whose permission bits are exactly
// `mode` from its creation on (the process's file-creation mask does not narrow them), and
// flushes it to disk. Exclusive creation never follows a link planted at the name. Errors read
// like OS errors ("open <path>: file exists").
Result<> WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

// The text put before each failure of ReplaceFile ("<context>: <cause>"); an empty text leaves
// the cause as it is.
struct ReplaceMessages {
  std::string_view write_failed;
  std::string_view rename_failed;
};

// Replaces `target` in one rename by a file holding `data` with permission bits `mode`: the
// text goes to `temporary` first (whatever was at that name, a planted link included, is
// removed, never followed), is flushed, and is renamed over `target`; the directory is then
// flushed too. `temporary` no longer exists after a failure.
Result<> ReplaceFile(const std::string& target, const std::string& temporary, std::string_view data,
                     mode_t mode, const ReplaceMessages& messages);

// ReplaceFile in its two halves, for a caller that must know the new text is on disk before it
// does what it cannot take back: Stage writes and flushes `temporary`, Commit renames it over
// `target` and flushes the directory. Dropped without a Commit, it removes `temporary`.
class StagedReplacement {
 public:
  static Result<StagedReplacement> Stage(std::string target, std::string temporary,
                                         std::string_view data, mode_t mode,
                                         const ReplaceMessages& messages);
  StagedReplacement(StagedReplacement&& other) noexcept;
  StagedReplacement& operator=(StagedReplacement&& other) noexcept;
  ~StagedReplacement();

  // Once only; a failed rename removes `temporary`.
  Result<> Commit();

 private:
  StagedReplacement(std::string target, std::string temporary, std::string rename_failed)
      : target_(std::move(target)),
        temporary_(std::move(temporary)),
        rename_failed_(std::move(rename_failed)) {}
  void Discard();

  std::string target_;
  std::string temporary_;
  std::string rename_failed_;
  bool staged_ = true;
};

}  // namespace belmoric::base
