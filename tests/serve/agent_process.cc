/*
 * Starts the agent binary as a child with its two output streams on pipes, then lets a test signal
 * it, wait for what it prints and learn how it ended. The waiting methods read the pipes through
 * Collect, so the captured text grows only while one of them runs. Reaped gathers the exit status
 * once and keeps it; from then on the process id is neither signalled nor waited for again. The
 * waits measure against a steady-clock deadline, so a change of the system time does not stretch
 * them.
 */
#include "tests/serve/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace belmoric::tests::serve {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

// True while the process has not ended; a zombie has.
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string stat_line;
  if (!std::getline(stat, stat_line)) return false;
  // The state follows the parenthesised command name, which may itself hold parentheses.
  const std::size_t name_end = stat_line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat_line.size() &&
         stat_line[name_end + 2] != 'Z';
}

// The signals that the process has handlers for, from the "SigCgt:" line of its status.
std::uint64_t caughtSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  // Rounded up, so that 0.3 ms left gives a wait of 1 ms and not a poll that returns at once; held
  // at zero, because poll takes a negative timeout as no limit.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : 0ms;
}

}  // namespace

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::string& cwd) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the copies that dup2 makes on
  // descriptors 1 and 2 do not inherit the flag and stay open there.
  check(::pipe2(out_pipe, O_CLOEXEC) == 0, "pipe2");
  check(::pipe2(err_pipe, O_CLOEXEC) == 0, "pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The program must meet the signals as a service manager would deliver them: default
  // dispositions, nothing blocked, whatever the test runner set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words = {BELMORIC_AGENT_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must be complete before this loop and
  // outlive the spawn.
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, BELMORIC_AGENT_BINARY, &actions, &attr, argv.data(), environ);
  // The write ends closed next now belong to the child; a copy kept here would hold the pipes open
  // and Collect would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) {
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::runtime_error("posix_spawn failed");
  }
}

AgentProcess::~AgentProcess() {
  if (!exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Waits up to the given time for output and takes at most 4096 bytes from each stream. False means
// both streams have ended; a timeout or an interrupted poll returns true, so callers keep their
// own deadline. poll skips a closed stream, whose descriptor is -1.
bool AgentProcess::Collect(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
  if (ready < 0) {
    check(errno == EINTR, "poll");
    return true;
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool AgentProcess::Reaped() {
  if (exit_code_) return true;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return false;
  // waitpid yields the status a single time, hence the store. A death by signal follows the
  // shell's convention: SIGKILL, 9, becomes 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool AgentProcess::WaitForErr(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    const auto left = leftUntil(deadline);
    if (left == 0ms || !Collect(left)) return err_.find(text) != std::string::npos;
  }
  return true;
}

bool AgentProcess::WaitUntilCaught(const std::vector<int>& signal_numbers,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::uint64_t caught = caughtSignals(pid_);
    bool all = true;
    // Signal n is bit n - 1 of the mask: SIGTERM, 15, is 0x4000.
    for (int signal_number : signal_numbers)
      all = all && ((caught >> (signal_number - 1)) & 1) != 0;
    if (all) return true;
    if (Reaped() || Clock::now() >= deadline) return false;
    Collect(5ms);
  }
}

bool AgentProcess::Signal(int signal_number) {
  if (Reaped()) return false;
  return ::kill(pid_, signal_number) == 0;
}

int AgentProcess::SignalUntilExit(int signal_number, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int sent = 0;
  while (!Reaped() && Clock::now() < deadline) {
    // A zombie still accepts signals, so the state is checked first to keep sends after the end
    // out of the count.
    if (isRunning(pid_) && ::kill(pid_, signal_number) == 0) ++sent;
    if (!Collect(1ms)) std::this_thread::sleep_for(1ms);
  }
  return sent;
}

std::optional<int> AgentProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Draining comes before reaping: a child blocked on a full pipe could not exit, and output
  // written just before the end is still in the pipe.
  while (Collect(leftUntil(deadline)) && Clock::now() < deadline) {
  }
  while (!Reaped() && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return exit_code_;
}

}  // namespace belmoric::tests::serve
