#include "internal/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/file_path.h"
#include "internal/base/os_error.h"

namespace belmoric::base {
namespace {

bool HoldsNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { Close(); }
  int get() const { return fd_; }
  int Close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

Error WithContext(const Error& cause, std::string_view context) {
  return context.empty() ? cause : Wrap(cause, context);
}

// Makes a completed rename survive a crash; a failure here changes nothing already done.
void SyncDirectory(const std::string& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

Result<> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<> WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  if (HoldsNul(path)) return Fail(PathError("open", path, EINVAL));
  // The creation mode already holds no more bits than wanted, so the content is never more
  // readable than the finished file.
  OwnedFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  if (::fchmod(fd.get(), mode & 0777) != 0) return Fail(PathError("chmod", path, errno));
  if (auto written = WriteAll(fd.get(), data, path); !written) return written;
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", path, errno));
  if (fd.Close() != 0) return Fail(PathError("close", path, errno));
  return {};
}

Result<> ReplaceFile(const std::string& target, const std::string& temporary, std::string_view data,
                     mode_t mode, const ReplaceMessages& messages) {
  auto staged = StagedReplacement::Stage(target, temporary, data, mode, messages);
  if (!staged) return Fail(staged.error());
  return staged->Commit();
}

Result<StagedReplacement> StagedReplacement::Stage(std::string target, std::string temporary,
                                                   std::string_view data, mode_t mode,
                                                   const ReplaceMessages& messages) {
  // Whatever sits at the temporary name is stale or planted; unlink removes a link, not what it
  // points at.
  if (!HoldsNul(temporary)) ::unlink(temporary.c_str());
  if (auto written = WriteNewFile(temporary, data, mode); !written) {
    if (!HoldsNul(temporary)) ::unlink(temporary.c_str());
    return Fail(WithContext(written.error(), messages.write_failed));
  }
  return StagedReplacement(std::move(target), std::move(temporary),
                           std::string(messages.rename_failed));
}

StagedReplacement::StagedReplacement(StagedReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      rename_failed_(std::move(other.rename_failed_)),
      staged_(std::exchange(other.staged_, false)) {}

StagedReplacement& StagedReplacement::operator=(StagedReplacement&& other) noexcept {
  if (this != &other) {
    Discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    rename_failed_ = std::move(other.rename_failed_);
    staged_ = std::exchange(other.staged_, false);
  }
  return *this;
}

StagedReplacement::~StagedReplacement() {
  Discard();
}

void StagedReplacement::Discard() {
  if (std::exchange(staged_, false)) ::unlink(temporary_.c_str());
}

Result<> StagedReplacement::Commit() {
  if (!std::exchange(staged_, false)) {
    return Fail(PathError("rename", temporary_ + " " + target_, ENOENT));
  }
  const int err = HoldsNul(target_)                                    ? EINVAL
                  : ::rename(temporary_.c_str(), target_.c_str()) == 0 ? 0
                                                                       : errno;
  if (err != 0) {
    ::unlink(temporary_.c_str());
    return Fail(WithContext(PathError("rename", temporary_ + " " + target_, err), rename_failed_));
  }
  SyncDirectory(PathDir(target_));
  return {};
}

}  // namespace belmoric::base
