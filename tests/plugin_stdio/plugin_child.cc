/*
 * Runs the test plugin as a child process on three pipes and collects its standard error, its end
 * and its transcript. The constructor does all the starting; where it returns early or the spawn
 * fails, pid_ stays -1, which Wait and the destructor take as no child. Once Wait has reaped the
 * child, reaped_ keeps its pid from being waited for or signalled again.
 */
#include "tests/plugin_stdio/plugin_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace belmoric::plugin_stdio::testing {
namespace {

constexpr std::chrono::seconds kHangLimit{60};

}  // namespace

PluginChild::PluginChild(const std::string& script, const std::string& otp) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp ? tmp : "/tmp") + "/plugin-stdio-XXXXXX";
  // mkdtemp fills in the name in place. dir_ is set only on success, so the destructor removes
  // nothing it did not make.
  if (!::mkdtemp(pattern.data())) return;
  dir_ = pattern;
  std::ofstream(dir_ + "/testplugin.script") << script;
  // Started through a link in its own directory, so that it finds the script there.
  const std::string executable = dir_ + "/plugin";
  std::filesystem::create_symlink(TESTPLUGIN_PATH, executable);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added: the pipe ends must be copied to 0, 1 and 2 before
  // everything from 3 up is closed. The copies do not inherit close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Whatever the test process inherited without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered as the child's pid, which lets the destructor's kill reach
  // its descendants there too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> env = {"BELMORIC_AGENT_OTP=" + otp};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("BELMORIC_AGENT_OTP=")) env.emplace_back(*e);
  }
  // These pointers lead into env's strings, so env must not change until the spawn is done.
  std::vector<char*> envp;
  for (auto& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = executable;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_write_ = in[1];
  stdout_read_ = out[0];
  stderr_read_ = err[0];
  if (spawned == 0) pid_ = pid;
}

PluginChild::~PluginChild() {
  // Without the check on pid_, -1 would be negated to 1 and the signal sent to process 1.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    (void)Wait();
  }
  for (int fd : {stdin_write_, stdout_read_, stderr_read_}) {
    if (fd >= 0) ::close(fd);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::optional<std::string> PluginChild::NextStderrLine() {
  for (;;) {
    if (auto newline = stderr_buffer_.find('\n'); newline != std::string::npos) {
      std::string line = stderr_buffer_.substr(0, newline);
      stderr_buffer_.erase(0, newline + 1);
      return line;
    }
    pollfd p{stderr_read_, POLLIN, 0};
    // The limit holds for each wait for more bytes, not for the whole line. At end of file poll
    // still returns 1 and read gives 0; an unfinished last line is not returned.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) != 1) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = ::read(stderr_read_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    stderr_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

ChildEnd PluginChild::Wait() {
  int status = 0;
  // Blocks without a time limit. A second call returns both fields empty.
  if (pid_ <= 0 || reaped_ || ::waitpid(pid_, &status, 0) != pid_) return {};
  reaped_ = true;
  if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
  return {};
}

std::vector<nlohmann::json> PluginChild::Transcript() const {
  std::vector<nlohmann::json> lines;
  std::ifstream file(dir_ + "/testplugin.transcript");
  for (std::string line; std::getline(file, line);)
    lines.push_back(nlohmann::json::parse(line));
  return lines;
}

}  // namespace belmoric::plugin_stdio::testing
