#include "internal/agent/directory_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/directory_walk.h"
#include "internal/base/error.h"
#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/base/own_file.h"

namespace belmoric::agent {
namespace {

constexpr mode_t kLockFileMode = 0644;

struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// The lock file, in the directory as WalkToDirectory reaches it (made when missing), never through
// a link planted at its name or on the way, and only when it is the agent's own: the agent writes
// its pid into it, so a second name would have it write into whatever file that name shares.
base::Result<base::UniqueFd> openLockFile(const ExclusiveDirectory& dir, const std::string& path) {
  auto walked = base::WalkToDirectory(dir.path, {.make_mode = dir.mode});
  if (!walked) return base::Fail(walked.error());
  base::UniqueFd fd(::openat(walked->fd.get(), kAgentLockFile,
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::PathError("open", path, EPERM));
  if (auto own = base::CheckOwnFile(fd.get(), path); !own) return base::Fail(own.error());
  return fd;
}

// The process id, for the reader of the directory; the kernel's own record of the holder is what
// counts, so a file system that takes no more bytes costs only this.
base::Result<> writeHolder(int fd, const std::string& path) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return base::Fail(base::PathError("write", path, errno));
  // A write that took only part says nothing of why: the next one for the rest does.
  for (std::size_t done = 0; done < pid.size();) {
    const ssize_t n = ::pwrite(fd, pid.data() + done, pid.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("write", path, errno));
    if (n == 0) return base::Fail(base::Errorf("write {}: no byte taken", path));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Error cannotLock(const ExclusiveDirectory& dir, const base::Error& cause) {
  return base::Wrapf(cause, "{} {} cannot be locked", dir.role, dir.path);
}

base::Error inUse(std::string text) {
  return base::WrapWithMessage(ErrDirectoryInUse, std::move(text));
}

// The held lock, and what could not be written into its file.
struct HeldLock {
  base::UniqueFd fd;
  std::optional<base::Error> unwritten;
};

base::Result<HeldLock> lockDirectory(const ExclusiveDirectory& dir) {
  const std::string path = base::PathJoin(dir.path, kAgentLockFile);
  auto fd = openLockFile(dir, path);
  if (!fd) return base::Fail(cannotLock(dir, fd.error()));
  // The holder may end between the refusal and the question who holds it: then ask again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd->get(), F_SETLK, &lock) == 0) {
      HeldLock held{.fd = std::move(*fd), .unwritten = std::nullopt};
      if (auto written = writeHolder(held.fd.get(), path); !written)
        held.unwritten = written.error();
      return held;
    }
    if (errno != EACCES && errno != EAGAIN)
      return base::Fail(cannotLock(dir, base::PathError("lock", path, errno)));
    struct flock holder = wholeFile(F_WRLCK);
    if (::fcntl(fd->get(), F_GETLK, &holder) != 0)
      return base::Fail(cannotLock(dir, base::PathError("lock", path, errno)));
    if (holder.l_type != F_UNLCK) {
      return base::Fail(inUse(fmt::format("{} {} is in use by another agent (pid {})", dir.role,
                                          dir.path, holder.l_pid)));
    }
  }
  return base::Fail(inUse(fmt::format("{} {} is in use by another agent", dir.role, dir.path)));
}

}  // namespace

base::Result<AgentDirectoryLocks> AgentDirectoryLocks::Acquire(
    const std::vector<ExclusiveDirectory>& dirs) {
  AgentDirectoryLocks locks;
  for (const ExclusiveDirectory& dir : dirs) {
    if (dir.path.empty()) continue;
    auto held = lockDirectory(dir);
    if (!held) return base::Fail(held.error());
    locks.held_.push_back(std::move(held->fd));
    if (held->unwritten) locks.unwritten_.push_back(*held->unwritten);
  }
  return locks;
}

}  // namespace belmoric::agent
