/*
 * Carries out the script steps that act on the plugin's own process: ending it, writing to
 * standard error, leaving other processes behind and straining the session's streams. Run picks
 * the step by its verb and hands the longer ones to methods of their own. Process state is
 * captured once at startup and only written out later, so the reported values are those the
 * process began with, whatever earlier steps changed. Steps on the session fail without one, as
 * when the plugin talks on a plain socket.
 */
#include "tests/testplugin/process_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "internal/base/os_error.h"
#include "tests/testplugin/step_outcome.h"

extern char** environ;

namespace belmoric::testplugin {
namespace {

// One write may take only part of the text, so the rest is offered again: 10 bytes of which 4 are
// taken leave 6 for the next round. Any error but an interrupted call drops the rest silently.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<int> OpenFds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  // Reading the directory takes a descriptor that is itself listed there; it is left out because
  // it is gone once this returns.
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

// Call this before anything opens a descriptor or touches a signal, as main does: the snapshot
// shows what the starter handed over only as long as nothing has changed it.
StartupSnapshot CaptureStartup(int argc, char** argv) {
  StartupSnapshot snapshot;
  snapshot.open_fds = OpenFds();
  for (int i = 0; i < argc; ++i)
    snapshot.argv.emplace_back(argv[i]);
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    // Only the first '=' separates name and value: "A=b=c" gives A the value "b=c".
    const auto eq = text.find('=');
    snapshot.environment[std::string(text.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(text.substr(eq + 1));
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) snapshot.cwd = cwd;
  snapshot.pid = ::getpid();
  snapshot.pgid = ::getpgrp();
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigismember(&mask, sig) == 1) snapshot.blocked_signals.push_back(sig);
    struct sigaction action {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &action) != 0) continue;
    // sa_handler is meaningful only without SA_SIGINFO, hence the test of the flag. Signals at
    // their default are left out of the map.
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL) continue;
    snapshot.dispositions[sig] =
        !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN ? "ignore" : "handler";
  }
  return snapshot;
}

// An empty optional means that the verb is none of these; a known verb that goes wrong gives a
// failed Result instead.
std::optional<base::Result<nlohmann::json>> ProcessSteps::Run(const Step& step) {
  const std::string& verb = step.verb;
  if (verb == "exit") {
    auto status = Number(step, "status", 0);
    if (!status) return base::Fail(status.error());
    // _exit runs no destructors and flushes no C streams, so buffered output is flushed before it.
    std::fflush(nullptr);
    ::_exit(static_cast<int>(*status));
  }
  if (verb == "die") {
    auto sig = Number(step, "signal", SIGKILL);
    if (!sig) return base::Fail(sig.error());
    const int number = static_cast<int>(*sig);
    // The signal must be neither ignored nor blocked to take effect, so its disposition goes back
    // to the default and it is unblocked before it is sent.
    std::fflush(nullptr);
    ::signal(number, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), number);
    // Reached for a signal whose default action ends nothing, such as SIGCHLD, or for a number
    // that is no signal.
    return base::Fail(base::Errorf("die: still alive after signal {}", number));
  }
  if (verb == "stderr-json") {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : step.args)
      object[key] = value;
    WriteStderr(object.dump() + "\n");
    return Ok();
  }
  if (verb == "stderr-text") {
    WriteStderr(step.rest + "\n");
    return Ok();
  }
  if (verb == "stderr-long") {
    auto bytes = Number(step, "bytes", 0);
    auto count = Number(step, "count", 1);
    if (!bytes || *bytes < 0 || !count || *count < 0) {
      return base::Fail(base::Error("stderr-long: bytes=N [count=C] expected"));
    }
    std::string text(static_cast<std::size_t>(*bytes), 'x');
    // bytes counts only the x's: with bytes=3 a plain line is "xxx", while level=info gives
    // {"level":"info","msg":"xxx"}, 28 characters before the newline.
    const std::string line =
        step.args.contains("level")
            ? nlohmann::json{{"level", step.Get("level")}, {"msg", text}}.dump()
            : std::move(text);
    for (long long i = 0; i < *count; ++i)
      WriteStderr(line + "\n");
    return Ok();
  }
  if (verb == "ignore-eof") {
    ignore_end_of_input_ = true;
    return Ok();
  }
  if (verb == "ignore-sigterm") {
    ::signal(SIGTERM, SIG_IGN);
    return Ok();
  }
  if (verb == "grandchild") return Grandchild(step);
  if (verb == "detach") return Detach(step);
  if (verb == "report") return Report(step);
  if (verb == "open-streams") return OpenStreams(step);
  if (verb == "stop-reading") {
    if (!session_) return base::Fail(base::Error("stop-reading: not on the stdio session"));
    if (auto stopped = session_->StopReading(); !stopped) return base::Fail(stopped.error());
    return Ok();
  }
  if (verb == "flood-pings") return FloodPings(step);
  return std::nullopt;
}

base::Result<nlohmann::json> ProcessSteps::Grandchild(const Step& step) {
  auto seconds = Number(step, "seconds", 3600);
  if (!seconds) return base::Fail(seconds.error());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child must not hold the standard input and output the session runs on, or the other end
  // would see no end of file once the plugin is gone. Standard error stays shared.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string duration = std::to_string(*seconds);
  std::string name = "sleep";
  char* argv[] = {name.data(), duration.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/sleep", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return base::Fail(base::Wrap(base::ErrnoError(spawned), "grandchild"));
  if (auto recorded = RecordPid(step, "grandchild", pid); !recorded) {
    return base::Fail(recorded.error());
  }
  auto out = Ok();
  out["pid"] = pid;
  return out;
}

// Leaves a sleeping process that is neither our child nor in our session: a first child starts a
// new session, forks the helper, sends its pid back through a pipe and exits, which orphans the
// helper. The pipe is needed because only the first child learns that pid from fork.
base::Result<nlohmann::json> ProcessSteps::Detach(const Step& step) {
  auto seconds = Number(step, "seconds", 3600);
  if (!seconds) return base::Fail(seconds.error());
  const bool deaf = step.Has("ignore-sigterm");
  // A daemon may start its process with an environment of its own, which keeps nothing the
  // plugin was given.
  char* no_environment[] = {nullptr};
  char** const helper_environment = step.Has("clear-env") ? no_environment : environ;
  // Everything the children use is made before the fork: between fork and exec only calls that
  // are safe in a child of a process with threads.
  std::string duration = std::to_string(*seconds);
  std::string name = "sleep";
  char* argv[] = {name.data(), duration.data(), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "detach"));
  }
  const pid_t first = ::fork();
  if (first == 0) {
    if (::setsid() < 0) ::_exit(1);
    const pid_t helper = ::fork();
    if (helper == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0) ::_exit(126);
      for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        ::dup2(null, fd);
      struct sigaction action {};
      // An ignored signal stays ignored across exec, so the default has to be set outright: after
      // an ignore-sigterm step the helper would otherwise inherit the ignoring.
      action.sa_handler = deaf ? SIG_IGN : SIG_DFL;
      ::sigaction(SIGTERM, &action, nullptr);
      ::execve("/bin/sleep", argv, helper_environment);
      ::_exit(127);
    }
    const bool written = helper > 0 && ::write(report[1], &helper, sizeof helper) ==
                                           static_cast<ssize_t>(sizeof helper);
    ::_exit(written ? 0 : 1);
  }
  ::close(report[1]);
  // With our copy of the write end closed, a first child that exits without writing makes the read
  // return 0 instead of blocking.
  pid_t helper = -1;
  const bool started =
      first > 0 && ::read(report[0], &helper, sizeof helper) == static_cast<ssize_t>(sizeof helper);
  ::close(report[0]);
  // The first child is reaped here so that no zombie stays. After a failed fork first is -1, for
  // which waitpid would wait for any child, perhaps one left by a grandchild step.
  if (first > 0) {
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!started) return base::Fail(base::Error("detach: the helper did not start"));
  if (auto recorded = RecordPid(step, "detach", helper); !recorded) {
    return base::Fail(recorded.error());
  }
  auto out = Ok();
  out["pid"] = helper;
  return out;
}

base::Result<> ProcessSteps::RecordPid(const Step& step, const char* verb, long pid) const {
  if (!step.args.contains("record")) return {};
  // The transcript starts afresh with each run; this file keeps every run's helpers.
  std::string path = step.Get("record");
  // With the directory /tmp/p, record=pids becomes /tmp/p/pids; an absolute path stays as it is.
  if (!path.starts_with('/')) path = dir_ + "/" + path;
  std::ofstream record(path, std::ios::app);
  record << pid << '\n';
  if (!record.flush()) return base::Fail(base::Errorf("{}: cannot write {}", verb, path));
  return {};
}

base::Result<nlohmann::json> ProcessSteps::Report(const Step& step) {
  if (!startup_) return base::Fail(base::Error("report: no startup snapshot"));
  std::string path = step.Get("path");
  if (!path.starts_with('/')) path = dir_ + "/" + path;
  std::ofstream file(path);
  if (!file) return base::Fail(base::Errorf("report: cannot write {}", path));
  // JSON keys are strings, so signal 13 becomes "13".
  nlohmann::json dispositions = nlohmann::json::object();
  for (const auto& [sig, what] : startup_->dispositions)
    dispositions[std::to_string(sig)] = what;
  nlohmann::json report = {
      {"argv", startup_->argv},       {"environment", startup_->environment},
      {"cwd", startup_->cwd},         {"pid", startup_->pid},
      {"pgid", startup_->pgid},       {"blocked_signals", startup_->blocked_signals},
      {"dispositions", dispositions}, {"open_fds", startup_->open_fds}};
  file << report.dump() << '\n';
  if (!file.flush()) return base::Fail(base::Errorf("report: cannot write {}", path));
  return Ok();
}

base::Result<nlohmann::json> ProcessSteps::OpenStreams(const Step& step) {
  if (!session_) return base::Fail(base::Error("open-streams: not on the stdio session"));
  auto count = Number(step, "count", 1);
  auto wait = Number(step, "wait_ms", 1000);
  if (!count || !wait) return base::Fail(base::Error("open-streams: count=N wait_ms=M expected"));
  auto out = Ok();
  out["refused"] =
      session_->OpenStreams(static_cast<int>(*count), std::chrono::milliseconds(*wait));
  return out;
}

base::Result<nlohmann::json> ProcessSteps::FloodPings(const Step& step) {
  if (!session_) return base::Fail(base::Error("flood-pings: not on the stdio session"));
  auto timeout = Number(step, "timeout_ms", 30000);
  if (!timeout) return base::Fail(timeout.error());
  auto fill = session_->FloodPings(std::chrono::milliseconds(*timeout));
  if (!fill) return base::Fail(fill.error());
  auto out = Ok();
  out["pid"] = ::getpid();
  // A descriptor number means something only within its process, hence the pid recorded with it.
  out["input_fd"] = fill->fd;
  out["queued"] = fill->queued;
  out["capacity"] = fill->capacity;
  return out;
}

}  // namespace belmoric::testplugin
