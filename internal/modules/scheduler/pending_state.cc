/*
 * Keeps one state document on disk for as long as the store has nothing at least as new. Load
 * picks up a file from an earlier run, Keep writes a newer document over it, and Stored deletes it
 * once the store has caught up. The generations in kept_ and stored_ decide each step, and mu_ is
 * held over the decision and the file operation together.
 */
#include "internal/modules/scheduler/pending_state.h"

#include <sys/stat.h>

#include "internal/base/atomic_file.h"
#include "internal/base/file_path.h"
#include "internal/base/file_system.h"
#include "internal/base/os_error.h"

namespace belmoric::scheduler {

namespace {

// Only the agent reads and writes it, as it does the rest of its data directory.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0750;

}  // namespace

PendingState::PendingState(std::string path, logging::Logger logger)
    : path_(std::move(path)), logger_(std::move(logger)) {}

// Belongs before the first Keep or Stored: it sets kept_ to 0, which would forget the generation
// of a file written during this run.
std::optional<std::string> PendingState::Load() {
  if (path_.empty()) return std::nullopt;
  auto content = base::OsFileSystem().ReadOwnFile(path_);
  if (!content) {
    // A missing file is the normal case and passes without a warning.
    if (!base::Is(content.error(), base::ErrNotExist)) {
      logger_.Warn("schedule pending state ignored", "path", path_, "error", content.error(),
                   "action", "remove the file; the agent writes it when its store refuses a state");
    }
    return std::nullopt;
  }
  base::MutexLock lock(mu_);
  // Generation 0 ranks below those of this run, which have to start at 1: the first Keep replaces
  // the old file and any Stored removes it.
  kept_ = 0;
  logger_.Debug("pending schedule runtime state loaded", "path", path_, "payload_size",
                content->size());
  return std::move(*content);
}

void PendingState::Keep(std::uint64_t generation, const std::string& document) {
  if (path_.empty()) return;
  base::MutexLock lock(mu_);
  // With stored_ at 5 and kept_ at 7, generation 6 is dropped and 8 is written. Equal generations
  // are dropped too.
  if (generation <= stored_ || (kept_ && generation <= *kept_)) return;
  base::Result<> written =
      base::OsFileSystem().MakeDirectories(base::PathDir(path_), kDirectoryMode);
  if (written) {
    // The temporary file sits in the same directory, so that it can replace the target by a rename
    // within one file system.
    written = base::ReplaceFile(path_, path_ + ".tmp", document, kFileMode,
                                {"write pending schedule state", "replace pending schedule state"});
  }
  if (!written) {
    logging::LogDegradation(logger_, "schedule runtime state not kept on disk",
                            "pending runtime state could not be written",
                            "check the space and permissions of the agent's data directory",
                            "failed to write pending schedule runtime state", written.error(),
                            "path", path_);
    // kept_ stays as it was, since it still describes the file from before.
    return;
  }
  kept_ = generation;
  logger_.Debug("schedule runtime state kept on disk", "path", path_);
}

void PendingState::Stored(std::uint64_t generation) {
  if (path_.empty()) return;
  base::MutexLock lock(mu_);
  // Stores can end out of order: after 7, a late 5 leaves stored_ at 7, so a Keep of 6 is still
  // refused.
  stored_ = std::max(stored_, generation);
  if (!kept_ || *kept_ > generation) return;
  if (auto removed = base::OsFileSystem().Remove(path_); !removed) {
    // The next start reads it again, which does no harm: what it holds is no newer than the store.
    logging::LogDegradation(logger_, "schedule pending state not removed",
                            "stored runtime state could not be removed from the data directory",
                            "check the permissions of the agent's data directory",
                            "failed to remove pending schedule runtime state", removed.error(),
                            "path", path_);
    // kept_ stays set, so the next Stored tries the removal again.
    return;
  }
  kept_.reset();
}

}  // namespace belmoric::scheduler
