/*
 * Splits one plugin stream into crash output and ordinary lines, writing the crash output to
 * private files. A line enters through consume, which opens a dump on the first crash-like line,
 * appends to it, and finishes it at a JSON log line. Opening checks the directory, prunes old
 * dumps and then creates the file, all through one directory descriptor. A valid `file_` is what
 * marks a dump as open, and `failed_`, once set, sends later lines to logCrashOutput instead.
 */
#include "internal/modules/plugin_runtime/output/crash_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>
#include <vector>

#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/base/set_aside.h"
#include "internal/modules/plugin_runtime/output/dump_directory.h"
#include "internal/modules/plugin_runtime/output/plugin_log_line.h"
#include "internal/plugin_host/random_string.h"

namespace belmoric::plugin_runtime {
namespace {

// Used both to make names and to recognise them. After a change, dumps with the old length no
// longer match and so are not pruned.
constexpr std::size_t kRandomPartLength = 8;
constexpr std::string_view kDumpSuffix = ".dump";
constexpr int kCreateAttempts = 100;

// Checks the shape only: 99999999T999999Z passes too.
bool IsUtcStamp(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

bool IsRandomPart(std::string_view text) {
  return text.size() == kRandomPartLength &&
         std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// A write may take only part of the bytes, so the loop goes on with the rest; an interrupted call
// is repeated.
base::Result<> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace

bool isDumpFileOf(std::string_view file_name, std::string_view file_prefix) {
  // 31 characters after the prefix, so a dump of "db" has a name of exactly 33. Checking the
  // length first also keeps the fixed indexes below within range.
  constexpr std::size_t kFormLength = 1 + 16 + 1 + kRandomPartLength + kDumpSuffix.size();
  if (file_name.size() != file_prefix.size() + kFormLength) return false;
  if (file_name.substr(0, file_prefix.size()) != file_prefix) return false;
  std::string_view form = file_name.substr(file_prefix.size());
  return form[0] == '-' && IsUtcStamp(form.substr(1, 16)) && form[17] == '-' &&
         IsRandomPart(form.substr(18, kRandomPartLength)) &&
         form.substr(18 + kRandomPartLength) == kDumpSuffix;
}

// The prefix is read from `settings_`, not from the moved-from parameter, so `settings_` must stay
// declared before `file_prefix_`.
crashCapture::crashCapture(CrashCaptureSettings settings)
    : settings_(std::move(settings)), file_prefix_(sanitizeFileComponent(settings_.plugin_name)) {}

bool crashCapture::consume(std::string_view line) {
  if (failed_) return logCrashOutput(line);
  if (!capturing()) {
    // A JSON log line whose message mentions a panic is still a log line.
    if (!looksLikeCrashDump(line) || isJSONLogLine(line)) return false;
    open(line);
    // The open failed and was reported; the line that set it off is logged here so that it is not
    // lost.
    if (!capturing()) return logCrashOutput(line);
    append(line);
    return true;
  }
  // The JSON line ends the dump but is not part of it: false hands it back to the caller for
  // logging.
  if (isJSONLogLine(line)) {
    finish();
    return false;
  }
  append(line);
  return true;
}

bool crashCapture::logCrashOutput(std::string_view line) {
  if (isJSONLogLine(line)) {
    in_crash_output_ = false;
    return false;
  }
  // Outside crash output a line has to look like a crash to be taken; inside, whatever is not JSON
  // is taken, such as stack frames.
  if (!in_crash_output_ && !looksLikeCrashDump(line)) return false;
  in_crash_output_ = true;
  PluginLogRecord record = parsePluginLogLine(line, settings_.plugin_name, settings_.plugin_id);
  record.level = logging::kLevelError;
  logPluginRecord(settings_.root_logger, std::move(record));
  return true;
}

void crashCapture::open(std::string_view first_line) {
  auto dir = openDumpDirectory(settings_.dump_dir);
  if (!dir) {
    fail(dir.error());
    return;
  }
  // Pruning comes before creation, so the new file can't be among those deleted.
  pruneOld(dir->get());
  auto dump = createDumpFile(dir->get());
  if (!dump) {
    fail(dump.error());
    return;
  }
  file_ = std::move(dump->fd);
  path_ = base::PathJoin(settings_.dump_dir, dump->name);
  reason_ = first_line;
  lines_ = 0;
  bytes_ = 0;
  truncated_ = false;
}

// The stamp is taken once, so attempts differ only in the random part, as in
// "db_x-20250102T030405Z-" plus 8 characters and ".dump".
base::Result<crashCapture::DumpFile> crashCapture::createDumpFile(int dir_fd) const {
  std::string stem =
      fmt::format("{}-{}-", file_prefix_, base::CompactUtcStamp(settings_.wall_clock->Now()));
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto random = plugin_host::generateRandomString(kRandomPartLength);
    if (!random) return base::Fail(random.error());
    std::string name = stem + *random + std::string(kDumpSuffix);
    // O_EXCL refuses a name that exists, even as a link, so an earlier dump is never overwritten;
    // EEXIST leads to another random part.
    base::UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    std::string path = base::PathJoin(settings_.dump_dir, name);
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return base::Fail(base::PathError("open", path, errno));
    }
    // The umask may have taken the owner's bits; the dump is the owner's alone, nothing more.
    if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::PathError("chmod", path, errno));
    return DumpFile{std::move(fd), std::move(name)};
  }
  return base::Fail(
      base::PathError("open", base::PathJoin(settings_.dump_dir, stem + "*.dump"), EEXIST));
}

// Lines past the cap are still counted, so `dump_lines` tells how many the crash had, not how many
// the file holds.
void crashCapture::append(std::string_view line) {
  ++lines_;
  if (truncated_) return;
  // The 1 is the newline. A dump of exactly 8388608 bytes is allowed; the marker comes on top of
  // the cap and is not counted in `bytes_`.
  if (bytes_ + line.size() + 1 > kMaxDumpBytes) {
    truncated_ = true;
    if (WriteAll(file_.get(), kDumpTruncatedMarker)) (void)WriteAll(file_.get(), "\n");
    return;
  }
  std::string record(line);
  record += '\n';
  if (auto wrote = WriteAll(file_.get(), record); !wrote) {
    // Stops further writes after an error; the report then says the dump is truncated, though no
    // marker was written.
    truncated_ = true;
    settings_.module_logger.Debug("crash dump write error", "plugin_id", settings_.plugin_id,
                                  "error", wrote.error());
    return;
  }
  bytes_ += record.size();
}

// Calling it again does nothing. consume calls it only at a JSON line, so the owner must call it
// when the stream ends.
void crashCapture::finish() {
  if (!capturing()) return;
  // Releasing the descriptor ends the capture and leaves this call as the only close. It comes
  // before the report, which points readers to the file.
  if (::close(file_.release()) != 0) {
    base::Error error = base::ErrnoError(errno);
    settings_.module_logger.Debug("crash dump file close error", "plugin_id", settings_.plugin_id,
                                  "error", error);
  }
  if (truncated_) {
    settings_.report_logger.Error("plugin crashed", "component", settings_.plugin_name, "plugin_id",
                                  settings_.plugin_id, "dump_path", path_, "dump_lines", lines_,
                                  "crash_dump", true, "dump_truncated", true);
  } else {
    settings_.report_logger.Error("plugin crashed", "component", settings_.plugin_name, "plugin_id",
                                  settings_.plugin_id, "dump_path", path_, "dump_lines", lines_,
                                  "crash_dump", true);
  }
  settings_.module_logger.Debug("plugin crash reason", "plugin_id", settings_.plugin_id, "reason",
                                reason_);
  path_.clear();
  reason_.clear();
  lines_ = 0;
  bytes_ = 0;
  truncated_ = false;
}

void crashCapture::fail(const base::Error& error) {
  failed_ = true;
  settings_.report_logger.Error("plugin crashed, dump capture failed", "component",
                                settings_.plugin_name, "plugin_id", settings_.plugin_id,
                                "crash_dump", true);
  settings_.module_logger.Warn("crash dump capture error details", "plugin_id", settings_.plugin_id,
                               "dir", settings_.dump_dir, "error", error);
}

void crashCapture::pruneOld(int dir_fd) {
  // closedir closes the descriptor it was given, and `dir_fd` is still needed, hence the copy.
  // Both share one read position, which is why the listing is rewound.
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  ::rewinddir(listing);
  struct Candidate {
    std::string name;
    struct timespec modified;
  };
  std::vector<Candidate> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (!isDumpFileOf(name, file_prefix_)) continue;
    struct stat info {};
    // A link is judged by itself, not by its target. An entry that can't be examined is left
    // alone.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) continue;
    candidates.push_back({std::string(name), info.st_mtim});
  }
  ::closedir(listing);
  if (candidates.size() < kMaxDumpsPerPlugin) return;

  // Oldest first; equal times fall back to the name, whose stamp sorts by date.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    return a.name < b.name;
  });
  // Leaves room for the new dump: with 5 present 1 goes, with 7 present 3 go.
  std::size_t excess = candidates.size() - (kMaxDumpsPerPlugin - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    // A failed deletion is only logged, since an extra old dump matters less than capturing this
    // crash.
    if (::unlinkat(dir_fd, candidates[i].name.c_str(), 0) != 0) {
      base::Error error = base::ErrnoError(errno);
      settings_.module_logger.Debug("crash dump prune error", "path",
                                    base::PathJoin(settings_.dump_dir, candidates[i].name), "error",
                                    error);
    }
  }
}

}  // namespace belmoric::plugin_runtime
