/*
 * Starts the agent binary with standard output and standard error on pipes, gathers both into
 * strings and reports how the process ended. The waiting methods read the pipes through Collect,
 * so the process can go on writing while a test waits for something else. Reaped takes the exit
 * status from the kernel and keeps it in exit_code_, which tells the other methods that the
 * process id must no longer be signalled. Timeouts are turned into one fixed deadline, so that
 * many short polls do not stretch them.
 */
#include "tests/agent_process/agent_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "internal/process/child_exit.h"
#include "internal/process/piped_child.h"

namespace belmoric::tests {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

// True while the process has not ended; a zombie has.
bool isRunning(pid_t pid) {
  // For a line such as "12 (a) b) Z 1" the last parenthesis closes the name, and the state letter
  // stands two characters after it: here Z, so the process counts as ended.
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
    // The mask is hexadecimal and signal n is bit n - 1: a handler for SIGTERM (15) alone reads as
    // 4000.
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  // An unreadable status counts as no handlers at all.
  return 0;
}

// Rounds up, so that 0.3 ms left gives 1 ms and not the 0 that callers take as expired. A passed
// deadline gives 0, since a negative timeout would make poll wait without limit.
std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : 0ms;
}

}  // namespace

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::string& cwd)
    : AgentProcess(args, cwd, {}) {}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::string& cwd,
                           const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  argv.push_back(BELMORIC_AGENT_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  // Copied before argv is moved from below; with an empty launcher it is the agent binary itself.
  const std::string path = argv.front();
  // The program meets the signals as a service manager would deliver them: default dispositions,
  // nothing blocked, whatever the test runner set for itself.
  auto child = process::SpawnPiped({.path = path,
                                    .argv = std::move(argv),
                                    .environment = process::CurrentEnvironment(),
                                    .working_dir = cwd},
                                   {.out = true, .err = true});
  if (!child) throw std::runtime_error(child.error().Message());
  pid_ = child->pid;
  // The pidfd lets the waits for the exit block in poll with a timeout, which waitpid does not
  // offer.
  auto pidfd = process::OpenPidfd(pid_);
  if (!pidfd) throw std::runtime_error(pidfd.error().Message());
  exited_ = std::move(*pidfd);
  out_fd_ = std::move(child->stdout_read);
  err_fd_ = std::move(child->stderr_read);
}

AgentProcess::~AgentProcess() {
  // Once reaped, the process id may belong to another process, so it is neither killed nor waited
  // for again.
  if (!exit_code_) {
    ::kill(pid_, SIGKILL);
    (void)process::WaitForExit(pid_);
  }
}

bool AgentProcess::Collect(std::chrono::milliseconds wait) {
  base::UniqueFd* sources[2] = {&out_fd_, &err_fd_};
  pollfd fds[2] = {{out_fd_.get(), POLLIN, 0}, {err_fd_.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  if (!out_fd_.valid() && !err_fd_.valid()) return false;
  const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
  // An interrupted poll counts as streams still open, so that the caller checks its deadline and
  // tries again.
  if (ready < 0) {
    check(errno == EINTR, "poll");
    return true;
  }
  for (int i = 0; i < 2; ++i) {
    // Any event leads to a read, not just POLLIN: a hang-up without data must reach the read that
    // returns 0 and closes the stream.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      sources[i]->reset();
    }
  }
  return out_fd_.valid() || err_fd_.valid();
}

bool AgentProcess::Reaped() {
  if (exit_code_) return true;
  int status = 0;
  // Returns 0 while the process runs. The status can be fetched just once, hence the stored exit
  // code.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return false;
  exit_code_ = process::ShellExitCode(status);
  return true;
}

bool AgentProcess::WaitForErrCount(std::string_view text, int count,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Where the search goes on: the occurrences before it have been counted.
  std::size_t from = 0;
  int seen = 0;
  const auto enough = [&] {
    while (seen < count) {
      const std::size_t at = err_.find(text, from);
      if (at == std::string::npos) break;
      ++seen;
      // Matches do not overlap: "aa" is counted twice in "aaaa". After a miss the position stays,
      // so a text split between two reads is still found.
      from = at + text.size();
    }
    return seen >= count;
  };
  while (!enough()) {
    const auto left = leftUntil(deadline);
    if (left == 0ms || !Collect(left)) return enough();
  }
  return true;
}

bool AgentProcess::CollectUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds kLook{50};
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    const auto wait = std::min(leftUntil(deadline), kLook);
    // Asks once more, as the condition may have come true since the loop looked.
    if (wait == 0ms) return done();
    // Once both streams have ended there is nothing to collect, only to wait for.
    if (!Collect(wait)) std::this_thread::sleep_for(wait);
  }
  return true;
}

bool AgentProcess::WaitUntilCaught(const std::vector<int>& signal_numbers,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::uint64_t caught = caughtSignals(pid_);
    bool all = true;
    for (int signal_number : signal_numbers)
      all = all && ((caught >> (signal_number - 1)) & 1) != 0;
    if (all) return true;
    if (Reaped() || Clock::now() >= deadline) return false;
    Collect(5ms);
  }
}

bool AgentProcess::Signal(int signal_number) {
  // Until it is reaped, an ended process keeps its id, so the signal cannot reach a stranger.
  if (Reaped()) return false;
  return ::kill(pid_, signal_number) == 0;
}

int AgentProcess::SignalUntilExit(int signal_number, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int sent = 0;
  while (!Reaped() && Clock::now() < deadline) {
    // kill also succeeds on a zombie, which must not be counted as a signal sent to a running
    // program.
    if (isRunning(pid_) && ::kill(pid_, signal_number) == 0) ++sent;
    // A millisecond apart, or less when the program ends first.
    if (!Collect(1ms)) {
      // With both streams closed Collect returns at once, so the pause comes from the pidfd
      // instead.
      pollfd exit_event{exited_.get(), POLLIN, 0};
      if (::poll(&exit_event, 1, 1) < 0) check(errno == EINTR, "poll");
    }
  }
  return sent;
}

std::optional<int> AgentProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Output is drained before the exit is awaited, as a program blocked on a full pipe would never
  // end.
  while (Collect(leftUntil(deadline)) && Clock::now() < deadline) {
  }
  pollfd exit_event{exited_.get(), POLLIN, 0};
  // Reaped comes before the deadline check, so an exit is still noticed when no time is left.
  while (!Reaped()) {
    const auto left = leftUntil(deadline);
    if (left == 0ms) break;
    if (::poll(&exit_event, 1, static_cast<int>(left.count())) < 0) check(errno == EINTR, "poll");
  }
  return exit_code_;
}

AgentRun RunAgent(const std::vector<std::string>& args, const std::string& cwd,
                  std::chrono::milliseconds timeout) {
  AgentProcess process(args, cwd);
  const std::optional<int> exit_code = process.WaitForExit(timeout);
  // Unwinding destroys the process object, which kills the agent still running.
  if (!exit_code) throw std::runtime_error("the agent did not end in time");
  return AgentRun{*exit_code, process.Out(), process.Err()};
}

}  // namespace belmoric::tests
