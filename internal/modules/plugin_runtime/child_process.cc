#include "internal/modules/plugin_runtime/child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "internal/base/os_error.h"

namespace belmoric::plugin_runtime {

namespace {

// Owns the two spawn descriptions for the one call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

int Configure(SpawnSetup& setup, int stdin_fd, int stdout_fd, int stderr_fd) {
  if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, stdin_fd, STDIN_FILENO)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, stdout_fd, STDOUT_FILENO)) {
    return rc;
  }
  if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, stderr_fd, STDERR_FILENO)) {
    return rc;
  }
  // Descriptors some library opened without close-on-exec must not reach a plugin either.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1)) {
    return rc;
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (int rc = posix_spawnattr_setsigmask(&setup.attr, &empty)) return rc;
  // The agent ignores SIGPIPE; a plugin gets every disposition at its default.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (int rc = posix_spawnattr_setsigdefault(&setup.attr, &all)) return rc;
  if (int rc = posix_spawnattr_setpgroup(&setup.attr, 0)) return rc;
  return posix_spawnattr_setflags(
      &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, base::UniqueFd pidfd, base::UniqueFd wake)
    : pid_(pid), pidfd_(std::move(pidfd)), wake_(std::move(wake)) {}

ChildProcess::~ChildProcess() = default;

base::Result<std::shared_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& path,
                                                                const std::vector<std::string>& env,
                                                                int stdin_fd, int stdout_fd,
                                                                int stderr_fd) {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return base::Fail(base::PathError("fork/exec", path, errno));

  SpawnSetup setup;
  if (int rc = Configure(setup, stdin_fd, stdout_fd, stderr_fd)) {
    return base::Fail(base::PathError("fork/exec", path, rc));
  }
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& entry : env)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(),
                             envp.data())) {
    return base::Fail(base::PathError("fork/exec", path, rc));
  }
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    // Without a pidfd the child could not be supervised safely; it has not been reaped, so its
    // pid is still its own.
    const int cause = errno;
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    return base::Fail(base::PathError("pidfd_open", path, cause));
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, std::move(pidfd), std::move(wake)));
}

base::Result<> ChildProcess::Kill(int sig, bool group) {
  std::lock_guard lock(mu_);
  if (reaped_) return base::Fail(base::ErrnoError(ESRCH));
  const int rc = group ? ::killpg(pid_, sig) : ::kill(pid_, sig);
  if (rc != 0) return base::Fail(base::ErrnoError(errno));
  return {};
}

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

void ChildProcess::StopWaiting() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

bool ChildProcess::HasExited() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return true;
  }
  pollfd fd = {pidfd_.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && fd.revents != 0;
}

ChildExit ChildProcess::Reap() {
  // Wait without reaping first, so that the lock that guards Kill is held only for a reap that
  // cannot block.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);

  std::lock_guard lock(mu_);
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
  reaped_ = exit;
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

std::vector<std::string> childEnvironment(char** environ, std::string_view otp_name,
                                          std::string_view otp) {
  std::vector<std::string> env;
  const std::string inherited = std::string(otp_name) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with(inherited)) continue;
    env.emplace_back(text);
  }
  env.push_back(inherited + std::string(otp));
  return env;
}

}  // namespace belmoric::plugin_runtime
