#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/unique_fd.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_runtime {

inline constexpr std::size_t kMaxDumpsPerPlugin = 5;
inline constexpr std::size_t kMaxDumpBytes = 8388608;
inline constexpr std::string_view kDumpTruncatedMarker = "...[dump truncated at size cap]";

struct CrashCaptureSettings {
  std::string dump_dir;
  std::string plugin_name;
  std::string plugin_id;
  // The process default logger, which also re-logs the plugin's lines.
  logging::Logger root_logger;
  // The same for the records that report a crash.
  logging::Logger report_logger;
  logging::Logger module_logger;
  // Stamps dump names.
  const base::Clock* wall_clock = &base::SystemClock();
};

// Sets a plugin's crash output apart from its log lines, one standard-error stream each: a line
// that looks like a crash opens a dump file, every following line but a JSON log line goes into
// it, and one record points to the file when the dump ends. When no dump can be created, the
// stream stops trying and logs its crash output at ERROR instead, the lines a dump would have
// held, so that an agent logging at INFO still shows why the plugin died.
class crashCapture {
 public:
  explicit crashCapture(CrashCaptureSettings settings);

  // True when the capture took the line, into a dump or logged as crash output; the caller must
  // not log it.
  bool consume(std::string_view line);

  // Opens a dump whose reason is `first_line`; on failure the capture is failed.
  void open(std::string_view first_line);
  // Adds a line to the open dump, up to kMaxDumpBytes, then the closing marker once.
  void append(std::string_view line);
  // Closes the open dump, if any, and reports it.
  void finish();
  // Gives up capturing for this stream: reports the crash at ERROR and why no dump could be
  // written at WARN.
  void fail(const base::Error& error);
  // Deletes this plugin's oldest dumps in `dir_fd` so that a new one makes kMaxDumpsPerPlugin.
  void pruneOld(int dir_fd);

  bool capturing() const { return file_.valid(); }
  bool failed() const { return failed_; }

 private:
  struct DumpFile {
    base::UniqueFd fd;
    std::string name;
  };
  base::Result<DumpFile> createDumpFile(int dir_fd) const;
  // After a failure: logs at ERROR each line that a dump would have taken.
  bool logCrashOutput(std::string_view line);

  const CrashCaptureSettings settings_;
  const std::string file_prefix_;

  base::UniqueFd file_;
  std::string path_;
  std::string reason_;
  std::uint64_t lines_ = 0;
  std::size_t bytes_ = 0;
  bool truncated_ = false;
  bool failed_ = false;
  // After a failure: within the crash output, up to the next JSON log line.
  bool in_crash_output_ = false;
};

// Whether `file_name` is a dump of the plugin whose sanitized name is `file_prefix`: the name,
// "-", the UTC time as 20250102T030405Z, "-", the random part and ".dump". The whole form is
// matched, so that "db" never claims the dumps of "db-tools".
bool isDumpFileOf(std::string_view file_name, std::string_view file_prefix);

}  // namespace belmoric::plugin_runtime
