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
#include <vector>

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
    // A forget can leave an ended orphan behind a pid that was an own child's a moment before,
    // and a pass while a spawn was under way left every ended orphan for later.
    WakeOnRecordChange(fds[1]);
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
  std::vector<pid_t> ended;
  for (const ProcessStat& child : ListChildren()) {
    if (child.ended()) ended.push_back(child.pid);
  }
  if (ended.empty()) return 0;
  int reaped = 0;
  // Not recorded, unreaped, and no spawn under way that could have started it: no owner will
  // wait for it. A pid listed as ended that has since passed to another child of ours is
  // recorded by now, or is an orphan that WNOHANG leaves alone while it runs.
  (void)ForEachUnrecorded(ended, [&](pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == pid) {
      ++reaped;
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
  // A mask survives exec, and every thread inherits it: in a process started with SIGCHLD
  // blocked no exit would ever wake the reaper. Its own thread takes the signal, for as long as
  // it reaps.
  sigset_t child_exit;
  sigemptyset(&child_exit);
  sigaddset(&child_exit, SIGCHLD);
  ::pthread_sigmask(SIG_UNBLOCK, &child_exit, nullptr);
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
