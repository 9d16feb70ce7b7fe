#include "internal/process/orphan_reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/os_error.h"
#include "internal/process/own_children.h"
#include "internal/process/process_stat.h"

namespace belmoric::process {
namespace {

// The write end of the pipe that SIGCHLD wakes the reaper through; -1 until the handler is in.
std::atomic<int> g_child_wake_fd{-1};
std::atomic<bool> g_reaper_running{false};

extern "C" void wakeOnChildExit(int) {
  const int saved_errno = errno;
  const int fd = g_child_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// The pipe's read end, for the rest of the process's life, or the error that kept it from being
// set up.
base::Result<int> childExitPipe() {
  static const base::Result<int> read_fd = []() -> base::Result<int> {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "child exit pipe"));
    }
    g_child_wake_fd.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = wakeOnChildExit;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGCHLD, &action, nullptr) != 0) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "SIGCHLD handler"));
    }
    // A forget can leave an ended orphan behind a pid that was an own child's a moment before.
    WakeOnForget(fds[1]);
    return fds[0];
  }();
  return read_fd;
}

void drain(int fd) {
  char bytes[256];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

bool AdoptsOrphans() {
  int adopting = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &adopting) == 0 && adopting != 0;
}

int ReapEndedOrphans() {
  int reaped = 0;
  const pid_t self = ::getpid();
  WithOwnChildren([&](const std::set<pid_t>& own) {
    for (const ProcessStat& stat : ListProcesses()) {
      if (stat.ppid != self || !stat.ended() || own.contains(stat.pid)) continue;
      // Not recorded and unreaped: no owner will wait for it, and while the record is held no
      // spawn can give its pid to a child of ours.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(stat.pid), &info, WEXITED | WNOHANG) == 0 &&
          info.si_pid == stat.pid) {
        ++reaped;
      }
    }
  });
  return reaped;
}

base::Result<std::unique_ptr<OrphanReaper>> OrphanReaper::Start() {
  auto wake = childExitPipe();
  if (!wake) return base::Fail(wake.error());
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return base::Fail(base::Wrap(base::ErrnoError(errno), "reaper stop"));
  if (g_reaper_running.exchange(true)) {
    return base::Fail(base::Error("an orphan reaper is running already"));
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    g_reaper_running.store(false);
    return base::Fail(base::Wrap(base::ErrnoError(errno), "become child subreaper"));
  }
  std::unique_ptr<OrphanReaper> reaper(new OrphanReaper(*wake, std::move(stop)));
  reaper->tasks_.Go("orphan-reaper", [raw = reaper.get()] { raw->run(); });
  return reaper;
}

OrphanReaper::OrphanReaper(int wake_fd, base::UniqueFd stop)
    : wake_fd_(wake_fd), stop_(std::move(stop)) {}

OrphanReaper::~OrphanReaper() {
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
  tasks_.Wait();
  (void)ReapEndedOrphans();
  g_reaper_running.store(false);
}

void OrphanReaper::run() {
  // Orphans that ended before the task began are reaped at once.
  (void)ReapEndedOrphans();
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Several exits may have left one byte or many; one look takes every ended orphan.
    drain(wake_fd_);
    (void)ReapEndedOrphans();
  }
}

}  // namespace belmoric::process
