/*
 * Starts a program in a process group of its own, watches for its exit, signals and reaps it, and
 * builds the environment it is given. Spawn hands the constructor a pid, a pidfd and an eventfd;
 * the waits poll the pidfd, and StopWaiting writes the eventfd. Signals and the reap go by pid, so
 * Kill and Reap share mu_ and reaped_: once an outcome is stored, Kill sends nothing. WaitExited
 * comes first, then EndRest, then Reap, because EndRest does nothing after the reap.
 */
#include "internal/modules/plugin_runtime/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "internal/base/os_error.h"
#include "internal/process/child_exit.h"
#include "internal/process/own_children.h"
#include "internal/process/spawn.h"

namespace belmoric::plugin_runtime {

// The start time is read while the child is still unreaped, so the pid cannot yet name another
// process.
ChildProcess::ChildProcess(pid_t pid, base::UniqueFd pidfd, base::UniqueFd wake)
    : pid_(pid),
      start_time_(process::OwnChildStartTime(pid)),
      pidfd_(std::move(pidfd)),
      wake_(std::move(wake)) {}

ChildProcess::~ChildProcess() = default;

base::Result<std::shared_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& path,
                                                                const std::vector<std::string>& env,
                                                                int stdin_fd, int stdout_fd,
                                                                int stderr_fd) {
  // Made before the child is started, so that a failure here leaves no process to kill and reap.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return base::Fail(base::PathError("fork/exec", path, errno));

  auto pid = process::Spawn({.path = path,
                             .environment = env,
                             .stdin_fd = stdin_fd,
                             .stdout_fd = stdout_fd,
                             .stderr_fd = stderr_fd});
  if (!pid) return base::Fail(pid.error());
  auto pidfd = process::OpenPidfd(*pid);
  if (!pidfd) {
    // Without a pidfd the child could not be supervised safely; it has not been reaped, so its
    // pid is still its own.
    ::kill(*pid, SIGKILL);
    (void)process::WaitForExit(*pid);
    return base::Fail(base::Wrap(pidfd.error(), path));
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(*pid, std::move(*pidfd), std::move(wake)));
}

base::Result<> ChildProcess::Kill(int sig, bool group) {
  base::MutexLock lock(mu_);
  if (reaped_) return base::Fail(base::ErrnoError(ESRCH));
  const int rc = group ? ::killpg(pid_, sig) : ::kill(pid_, sig);
  if (rc != 0) return base::Fail(base::ErrnoError(errno));
  return {};
}

// The exit is looked at before the wake-up, so a child that has exited counts as exited even when
// StopWaiting came first. A poll failure other than EINTR gives false too, so false does not prove
// that the child still runs.
bool ChildProcess::WaitExited() {
  pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (true) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

// Nothing reads the eventfd, so its counter stays above zero and each later poll in WaitExited
// returns at once.
void ChildProcess::StopWaiting() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

bool ChildProcess::HasExited() {
  {
    base::MutexLock lock(mu_);
    if (reaped_) return true;
  }
  pollfd fd = {pidfd_.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && fd.revents != 0;
}

process::GroupEnding ChildProcess::EndRest(const process::GroupEndTimes& times,
                                           const process::ListingTest& adopted) {
  {
    // The lock is dropped before the ending, which may last the whole grace, so that Kill is not
    // held up; the caller must not reap until this returns.
    base::MutexLock lock(mu_);
    if (reaped_) return {};
  }
  return process::EndProcesses(
      [this, &adopted](const std::vector<process::ProcessStat>& listing) -> process::ProcessTest {
        // `adopted` is asked once per listing, and the test it gives is then applied to the single
        // processes of that listing.
        return [group = pid_, of_plugin = adopted(listing)](const process::ProcessStat& stat) {
          return stat.pgid == group || of_plugin(stat);
        };
      },
      times);
}

ChildExit ChildProcess::Reap() {
  // Wait without reaping first, so that the lock that guards Kill is held only for a reap that
  // cannot block.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);

  base::MutexLock lock(mu_);
  if (reaped_) return *reaped_;
  ChildExit exit;
  info = {};
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    exit.wait_error = base::Wrap(base::ErrnoError(errno), "wait");
  } else if (info.si_code == CLD_EXITED) {
    exit.kind = ChildExit::Kind::kExited;
    exit.value = info.si_status;
  } else {
    exit.kind = ChildExit::Kind::kSignaled;
    exit.value = info.si_status;
  }
  // Stored after a failed wait too, so that Kill sends nothing from then on and later calls return
  // the same error.
  reaped_ = exit;
  // From here on the pid may come to name an orphan that the agent reaps.
  if (rc == 0) process::ForgetReapedChild(pid_);
  return exit;
}

base::Result<> terminateProcessTree(ChildProcess* process) {
  if (process == nullptr) return {};
  if (process->Kill(SIGKILL, true)) return {};
  return process->Kill(SIGKILL, false);
}

bool processExitConfirmed(ChildProcess* process) {
  return process == nullptr || process->HasExited();
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& agent,
                                          std::initializer_list<EnvironmentEntry> own) {
  // An entry matches only when the whole name is followed by '='. For the name A, "A=1" is
  // dropped, while "AB=1" and a bare "A" stay.
  auto set_here = [&own](std::string_view entry) {
    return std::ranges::any_of(own, [entry](const EnvironmentEntry& set) {
      return entry.size() > set.name.size() && entry.starts_with(set.name) &&
             entry[set.name.size()] == '=';
    });
  };
  std::vector<std::string> env;
  for (const std::string& entry : agent) {
    if (!set_here(entry)) env.push_back(entry);
  }
  for (const EnvironmentEntry& set : own)
    env.push_back(fmt::format("{}={}", set.name, set.value));
  return env;
}

}  // namespace belmoric::plugin_runtime
