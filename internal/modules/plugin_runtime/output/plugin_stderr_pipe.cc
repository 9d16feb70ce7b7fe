/*
 * Reads a plugin's standard error in a way that can be interrupted. Read blocks in poll on the
 * pipe and two event counters: Stop raises one to end reading, Nudge the other to run a callback
 * between reads. The object owns all three descriptors, and after Close Read returns 0, as at end
 * of file.
 */
#include "internal/modules/plugin_runtime/output/plugin_stderr_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/os_error.h"

namespace belmoric::plugin_runtime {

// Takes over `fd` even on failure: each error path closes what is open so far, so the caller must
// not close it again.
base::Result<std::shared_ptr<PluginStderrPipe>> PluginStderrPipe::Adopt(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::Wrap(base::ErrnoError(err), "plugin stderr pipe"));
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::Wrap(base::ErrnoError(err), "plugin stderr stop event"));
  }
  int nudge_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (nudge_fd < 0) {
    int err = errno;
    ::close(fd);
    ::close(wake_fd);
    return base::Fail(base::Wrap(base::ErrnoError(err), "plugin stderr wake-up event"));
  }
  return std::shared_ptr<PluginStderrPipe>(new PluginStderrPipe(fd, wake_fd, nudge_fd));
}

PluginStderrPipe::~PluginStderrPipe() {
  Close();
  ::close(wake_fd_);
  ::close(nudge_fd_);
}

void PluginStderrPipe::Stop() {
  // The counter only grows, so a full counter (EAGAIN) is still a pending stop.
  (void)::eventfd_write(wake_fd_, 1);
}

void PluginStderrPipe::Nudge() {
  // A full counter is a wake-up still pending.
  (void)::eventfd_write(nudge_fd_, 1);
}

base::Result<std::size_t> PluginStderrPipe::Read(std::span<char> out) {
  while (fd_ >= 0) {
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {nudge_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap(base::ErrnoError(errno), "poll plugin stderr"));
    }
    // Checked before the pipe, so a stop wins over waiting data. The counter is never read back,
    // so later calls on an open pipe fail the same way.
    if (fds[0].revents != 0) return base::Fail(ErrReaderStopped);
    if (fds[1].revents != 0) {
      // Reading resets the counter to zero, so several nudges make one callback, and one arriving
      // during the callback stays pending.
      eventfd_t pending = 0;
      (void)::eventfd_read(nudge_fd_, &pending);
      if (on_nudge_) on_nudge_();
    }
    // A hang-up also sets revents, so the writer's end leads to a read of 0 rather than another
    // wait.
    if (fds[2].revents == 0) continue;
    ssize_t got = ::read(fd_, out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EAGAIN && errno != EINTR) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "read plugin stderr"));
    }
  }
  return 0;
}

void PluginStderrPipe::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace belmoric::plugin_runtime
