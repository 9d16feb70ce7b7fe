#include "internal/agent/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/signal_text.h"
#include "internal/base/go_duration.h"
#include "internal/base/os_error.h"

extern char** environ;

namespace belmoric::agent {
namespace {

using Clock = std::chrono::steady_clock;

// The wait status in the words an operator reads elsewhere in the agent's errors.
base::Error exitStatusError(int status) {
  if (WIFEXITED(status)) return base::Errorf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}", signalText(WTERMSIG(status)));
  return base::Errorf("wait status {:#x}", status);
}

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Spawn settings that give the child a clean process state of its own.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the errno of the first step that failed.
  int Prepare(int output_fd) {
    if (int rc =
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
      return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, output_fd, STDERR_FILENO)) return rc;
    // Also whatever a library opened without close-on-exec.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1))
      return rc;
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setflags(
            &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
      return rc;
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
    return ::posix_spawnattr_setsigdefault(&attr_, &all);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads everything the child writes until the pipe ends or the deadline passes; false on the
// deadline.
bool drainUntil(int fd, Clock::time_point deadline, std::string& output) {
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    output.append(buffer, static_cast<std::size_t>(n));
  }
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

CommandOutcome runCombinedOutput(const std::string& path, const std::vector<std::string>& args,
                                 std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  CommandOutcome outcome;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.error = base::PathError("fork/exec", path, errno);
    return outcome;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnSetup setup;
  if (int rc = setup.Prepare(write_end.get())) {
    outcome.error = base::PathError("fork/exec", path, rc);
    return outcome;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int rc =
          ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ)) {
    outcome.error = base::PathError("fork/exec", path, rc);
    return outcome;
  }
  write_end.Reset();

  const bool finished = drainUntil(read_end.get(), deadline, outcome.output);
  if (!finished) ::kill(-pid, SIGKILL);
  read_end.Reset();
  const int status = waitForExit(pid);

  if (!finished) {
    outcome.error = base::Errorf("command did not finish within {}", base::DurationString(timeout));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.error = exitStatusError(status);
  }
  return outcome;
}

}  // namespace belmoric::agent
