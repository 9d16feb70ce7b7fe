#include "internal/logging/rotating_file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/base/unique_fd.h"

namespace belmoric::logging {
namespace {

constexpr std::int64_t kMegabyte = 1024 * 1024;
constexpr std::int64_t kDefaultMaxSizeMb = 100;
constexpr std::string_view kCompressedSuffix = ".gz";
// "2006-01-02T15-04-05.000": the UTC time of the rotation in a rotated file's name.
constexpr std::size_t kStampLength = 23;

std::int64_t MaxBytes(std::int64_t max_size_mb) {
  if (max_size_mb <= 0) max_size_mb = kDefaultMaxSizeMb;
  if (max_size_mb > std::numeric_limits<std::int64_t>::max() / kMegabyte) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return max_size_mb * kMegabyte;
}

struct PathParts {
  std::string dir;     // "." for a bare file name
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // ".log", or empty
};

PathParts SplitPath(std::string_view path) {
  const std::string name = base::PathBase(path);
  const std::string_view ext = base::PathExt(name);
  return PathParts{base::PathDir(path), name.substr(0, name.size() - ext.size()) + "-",
                   std::string(ext)};
}

std::string FormatStamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when);
  const std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(ms));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  const auto millis = (ms.time_since_epoch() % 1000).count();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     millis < 0 ? millis + 1000 : millis);
}

using Stamp = std::chrono::sys_time<std::chrono::milliseconds>;

std::optional<Stamp> ParseStamp(std::string_view stamp) {
  using namespace std::chrono;
  if (stamp.size() != kStampLength) return std::nullopt;
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kShape[i] == 'd' ? !digit : stamp[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i)
      value = value * 10 + (stamp[i] - '0');
    return value;
  };
  const year_month_day date{year(number(0, 4)), month(number(5, 2)), day(number(8, 2))};
  if (!date.ok()) return std::nullopt;
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return Stamp(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second) +
         milliseconds(number(20, 3));
}

// The open or rotation failure of a write, marked as an output that cannot be used at all.
base::Error Unavailable(const base::Error& cause) {
  return base::WrapBoth(cause, ErrOutputUnavailable, cause.Message());
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates the directory and its missing parents with mode 0755.
base::Result<> MakeDirectories(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::PathError("mkdir", dir, ENOTDIR));
  }
  if (const std::string parent = base::PathDir(dir); parent != dir) {
    if (auto made = MakeDirectories(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(base::PathError("mkdir", dir, errno));
  }
  return {};
}

// Gives a file the permission bits and, where the process may, the owner of another.
void CopyModeAndOwner(int fd, const struct stat& from) {
  ::fchmod(fd, from.st_mode & 07777);
  struct stat now;
  if (::fstat(fd, &now) == 0 && (now.st_uid != from.st_uid || now.st_gid != from.st_gid)) {
    // Only a privileged process may give a file away; an unprivileged one keeps it as its own.
    (void)!::fchown(fd, from.st_uid, from.st_gid);
  }
}

// A gzip stream, fed a block at a time, whose output goes to a replacement as it comes.
class GzipInto {
 public:
  explicit GzipInto(base::StagedReplacement& out) : out_(out) {
    constexpr int kGzipWindowBits = 15 + 16;
    constexpr int kMemoryLevel = 8;
    ready_ = ::deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                            kMemoryLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipInto() {
    if (ready_) ::deflateEnd(&stream_);
  }
  GzipInto(const GzipInto&) = delete;
  GzipInto& operator=(const GzipInto&) = delete;

  bool Add(std::string_view block) { return Deflate(block, Z_NO_FLUSH); }
  bool End() { return Deflate({}, Z_FINISH); }

 private:
  bool Deflate(std::string_view block, int flush) {
    if (!ready_) return false;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    stream_.avail_in = static_cast<uInt>(block.size());
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer_);
      stream_.avail_out = sizeof buffer_;
      const int status = ::deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) return false;
      const std::size_t produced = sizeof buffer_ - stream_.avail_out;
      if (produced > 0 && !out_.Append(std::string_view(buffer_, produced))) return false;
      if (flush == Z_FINISH ? status == Z_STREAM_END : stream_.avail_out != 0) return true;
    }
  }

  base::StagedReplacement& out_;
  z_stream stream_{};
  bool ready_ = false;
  char buffer_[64 * 1024];
};

// Compresses `source` into `target` through a replacement, so that `target` is either whole
// or absent, then removes `source`.
bool CompressFile(base::FileSystem& fs, const std::string& source, const std::string& target) {
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A new file of our own: what is left at the name (a cut-off pass's, or a link someone put
  // there) is removed, never opened.
  auto staged = base::StagedReplacement::Begin(target, target + ".tmp", st.st_mode & 0777, {}, fs);
  if (!staged) return false;
  // Only a privileged process may give a file away; an unprivileged one keeps it as its own.
  (void)staged->SetOwner(st.st_uid, st.st_gid);
  {
    auto gzip = std::make_unique<GzipInto>(*staged);
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      if (!gzip->Add(std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
    }
    if (!gzip->End()) return false;
  }
  // The backup goes only once its compressed form is on disk under its final name: a power cut
  // must not leave an empty or half-written file in place of both.
  if (!staged->Finish() || !staged->Commit()) return false;
  (void)fs.Remove(source);
  return true;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(Options options)
    : options_(std::move(options)), max_bytes_(MaxBytes(options_.max_size_mb)) {
  tasks_.Go("log-file-cleanup", [this] { CleanupLoop(); });
}

RotatingFileWriter::~RotatingFileWriter() {
  {
    base::MutexLock lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.NotifyAll();
  tasks_.Wait();
  base::MutexLock lock(mu_);
  CloseLocked();
}

std::string RotatingFileWriter::BackupName(std::string_view path,
                                           std::chrono::system_clock::time_point when) {
  const PathParts parts = SplitPath(path);
  return base::PathJoin(parts.dir, parts.prefix + FormatStamp(when) + parts.ext);
}

base::Result<> RotatingFileWriter::Write(std::string_view bytes) {
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (length > max_bytes_) {
    return base::Fail(
        base::Errorf("write length {} exceeds maximum file size {}", length, max_bytes_));
  }
  base::MutexLock lock(mu_);
  if (fd_ < 0) {
    if (auto opened = OpenExistingOrNewLocked(bytes.size()); !opened) {
      return base::Fail(Unavailable(opened.error()));
    }
  }
  if (size_ + length > max_bytes_) {
    if (auto rotated = RotateLocked(); !rotated) return base::Fail(Unavailable(rotated.error()));
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", options_.path, errno));
    }
    size_ += written;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

base::Result<> RotatingFileWriter::OpenExistingOrNewLocked(std::size_t write_length) {
  RequestCleanup();
  // Never through a link, and only a regular file: a link put where the log goes would have the
  // agent append to the file it names, and a FIFO would hang the open (hence O_NONBLOCK, which a
  // regular file ignores).
  const int fd =
      ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OpenNewLocked();
    return base::Fail(base::PathError("open", options_.path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return base::Fail(base::PathError("stat", options_.path, error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Errorf("open {}: not a regular file", options_.path));
  }
  if (st.st_size + static_cast<std::int64_t>(write_length) >= max_bytes_) {
    ::close(fd);
    return RotateLocked();
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

std::string RotatingFileWriter::FreeBackupNameLocked() const {
  // Two rotations within one millisecond would give the same name and the second rename would
  // replace the first backup; the later one moves on to the next free millisecond instead.
  auto when = options_.clock->Now();
  for (;;) {
    std::string name = BackupName(options_.path, when);
    if (!Exists(name) && !Exists(name + std::string(kCompressedSuffix))) return name;
    when += std::chrono::milliseconds(1);
  }
}

base::Result<> RotatingFileWriter::OpenNewLocked() {
  const PathParts parts = SplitPath(options_.path);
  if (auto made = MakeDirectories(parts.dir); !made) return made;

  // Whatever is at the name is renamed aside as it is (a link stays a link), and the new file is
  // one this call creates: a name that is taken again by then (a link, another's file) is neither
  // followed nor truncated, and the next write tries again.
  struct stat old;
  const bool had_file = ::lstat(options_.path.c_str(), &old) == 0;
  if (had_file) {
    const std::string backup = FreeBackupNameLocked();
    if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
      return base::Fail(base::PathError("rename", options_.path, errno));
    }
  }
  const int fd = ::open(options_.path.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", options_.path, errno));
  if (had_file && S_ISREG(old.st_mode)) CopyModeAndOwner(fd, old);
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Result<> RotatingFileWriter::RotateLocked() {
  CloseLocked();
  if (auto opened = OpenNewLocked(); !opened) return opened;
  RequestCleanup();
  return {};
}

void RotatingFileWriter::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingFileWriter::RequestCleanup() {
  {
    base::MutexLock lock(cleanup_mu_);
    ++cleanup_requested_;
  }
  cleanup_cv_.NotifyAll();
}

void RotatingFileWriter::WaitForCleanup() {
  base::MutexLock lock(cleanup_mu_);
  const std::uint64_t target = cleanup_requested_;
  cleanup_cv_.Wait(cleanup_mu_, [&]() BELMORIC_REQUIRES(cleanup_mu_) {
    return stopping_ || cleanup_done_ >= target;
  });
}

void RotatingFileWriter::CleanupLoop() {
  base::MutexLock lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.Wait(cleanup_mu_, [&]() BELMORIC_REQUIRES(cleanup_mu_) {
      return stopping_ || cleanup_requested_ > cleanup_done_;
    });
    if (stopping_) return;
    const std::uint64_t target = cleanup_requested_;
    lock.Unlock();
    CleanupOnce();
    lock.Lock();
    cleanup_done_ = target;
    cleanup_cv_.NotifyAll();
  }
}

void RotatingFileWriter::CleanupOnce() {
  const PathParts parts = SplitPath(options_.path);
  const std::string compressed_ext = parts.ext + std::string(kCompressedSuffix);

  // One rotated file, present uncompressed, compressed, or both while a compression was cut off.
  struct Backup {
    Stamp time;
    std::string plain;  // the uncompressed name
    bool has_plain = false;
    bool has_compressed = false;
  };
  std::map<std::string, Backup> by_name;
  std::error_code ec;
  // The error_code forms: the directory changes under the listing, and nothing here may throw.
  for (std::filesystem::directory_iterator it(parts.dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& entry = *it;
    std::error_code type_ec;
    // A link is nobody's rotated file: it is neither compressed nor counted.
    if (!std::filesystem::is_regular_file(entry.symlink_status(type_ec))) continue;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(parts.prefix)) continue;
    bool compressed = false;
    std::string_view rest = std::string_view(name).substr(parts.prefix.size());
    if (rest.ends_with(compressed_ext)) {
      compressed = true;
      rest.remove_suffix(compressed_ext.size());
    } else if (rest.ends_with(parts.ext)) {
      rest.remove_suffix(parts.ext.size());
    } else {
      continue;
    }
    const auto time = ParseStamp(rest);
    if (!time) continue;
    const std::string plain =
        base::PathJoin(parts.dir, parts.prefix + std::string(rest) + parts.ext);
    Backup& backup = by_name[plain];
    backup.time = *time;
    backup.plain = plain;
    (compressed ? backup.has_compressed : backup.has_plain) = true;
  }

  std::vector<Backup> backups;
  for (auto& [name, backup] : by_name)
    backups.push_back(std::move(backup));
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  auto remove = [&](const Backup& backup) {
    if (backup.has_plain) ::unlink(backup.plain.c_str());
    if (backup.has_compressed) ::unlink((backup.plain + std::string(kCompressedSuffix)).c_str());
  };
  // Ages beyond any date a name can hold are cut down so the arithmetic cannot overflow.
  constexpr std::int64_t kLongestAgeDays = 10'000LL * 366;
  const auto cutoff = std::chrono::floor<std::chrono::milliseconds>(options_.clock->Now()) -
                      std::chrono::days(std::min(options_.max_age_days, kLongestAgeDays));
  std::vector<Backup> kept;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const bool beyond_count =
        options_.max_files > 0 && i >= static_cast<std::size_t>(options_.max_files);
    const bool too_old = options_.max_age_days > 0 && backups[i].time < cutoff;
    if (beyond_count || too_old) {
      remove(backups[i]);
    } else {
      kept.push_back(backups[i]);
    }
  }
  if (!options_.compress) return;
  for (const Backup& backup : kept) {
    if (backup.has_plain) {
      CompressFile(*options_.file_system, backup.plain,
                   backup.plain + std::string(kCompressedSuffix));
    }
  }
}

}  // namespace belmoric::logging
