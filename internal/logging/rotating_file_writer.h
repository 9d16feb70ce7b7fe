#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/file_system.h"
#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/writer.h"

namespace belmoric::logging {

// A log file that is renamed aside once it would grow past its size limit, with old files
// removed by count and age and compressed in the background.
//
// The file is opened at the first write, not at construction, so a writer for a path that cannot
// be opened yet only fails the writes that find it so; each later write tries again. Those
// failures, and a rotation that cannot open the new file, are ErrOutputUnavailable.
class RotatingFileWriter final : public Writer {
 public:
  struct Options {
    std::string path;
    // Megabytes of 1,048,576 bytes; zero or less means the default of 100.
    std::int64_t max_size_mb = 100;
    // Days a rotated file is kept, by the time in its name; zero or less keeps them all.
    std::int64_t max_age_days = 7;
    // Rotated files kept, newest first; zero or less keeps them all.
    std::int64_t max_files = 3;
    bool compress = true;
    // The wall clock that names rotated files and ages them; must outlive the writer.
    const base::Clock* clock = &base::SystemClock();
    // Where rotated files are compressed; must outlive the writer.
    base::FileSystem* file_system = &base::OsFileSystem();
  };

  explicit RotatingFileWriter(Options options);
  // Stops the clean-up task (after the pass it is running) and closes the file.
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  base::Result<> Write(std::string_view bytes) override;

  // Blocks until every clean-up pass asked for so far has finished.
  void WaitForCleanup() BELMORIC_EXCLUDES(cleanup_mu_);

  std::int64_t max_bytes() const { return max_bytes_; }

  // The name a file rotated at `when` gets: agent.log becomes agent-2026-12-14T08-31-07.123.log.
  static std::string BackupName(std::string_view path, std::chrono::system_clock::time_point when);

 private:
  base::Result<> OpenExistingOrNewLocked(std::size_t write_length) BELMORIC_REQUIRES(mu_);
  base::Result<> OpenNewLocked() BELMORIC_REQUIRES(mu_);
  base::Result<> RotateLocked() BELMORIC_REQUIRES(mu_);
  void CloseLocked() BELMORIC_REQUIRES(mu_);
  std::string FreeBackupNameLocked() const BELMORIC_REQUIRES(mu_);

  void RequestCleanup() BELMORIC_EXCLUDES(cleanup_mu_);
  void CleanupLoop() BELMORIC_EXCLUDES(cleanup_mu_);
  void CleanupOnce();

  const Options options_;
  const std::int64_t max_bytes_;

  base::Mutex mu_;  // the file: one write, open or rotation at a time
  int fd_ BELMORIC_GUARDED_BY(mu_) = -1;
  std::int64_t size_ BELMORIC_GUARDED_BY(mu_) = 0;

  base::Mutex cleanup_mu_;
  base::CondVar cleanup_cv_;
  std::uint64_t cleanup_requested_ BELMORIC_GUARDED_BY(cleanup_mu_) = 0;
  std::uint64_t cleanup_done_ BELMORIC_GUARDED_BY(cleanup_mu_) = 0;
  bool stopping_ BELMORIC_GUARDED_BY(cleanup_mu_) = false;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::logging
