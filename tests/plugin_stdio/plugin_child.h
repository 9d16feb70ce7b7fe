#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace belmoric::plugin_stdio::testing {

// How a child ended: its exit status, or the signal that killed it.
struct ChildEnd {
  std::optional<int> status;
  std::optional<int> signal;
};

// The test plugin started as the agent starts plugins: no arguments, its stdio on two fresh pipes,
// the one-time password in its environment. It runs from a temporary directory of its own that
// holds its script (and, when it has run, its transcript); standard error comes back on a pipe.
class PluginChild {
 public:
  PluginChild(const std::string& script, const std::string& otp);
  // Kills the child when it has not been reaped yet, and removes the directory.
  ~PluginChild();
  PluginChild(const PluginChild&) = delete;
  PluginChild& operator=(const PluginChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

  // The agent's ends of the child's stdin and stdout; the caller owns them from now on.
  int TakeStdinWrite() { return std::exchange(stdin_write_, -1); }
  int TakeStdoutRead() { return std::exchange(stdout_read_, -1); }

  // The next line the child writes to standard error; empty when it ends first or nothing comes
  // within a generous limit (a hang is reported rather than waited out).
  std::optional<std::string> NextStderrLine();
  int stderr_fd() const { return stderr_read_; }

  // Waits for the child to end and reaps it.
  ChildEnd Wait();

  // The transcript's lines so far.
  std::vector<nlohmann::json> Transcript() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_write_ = -1;
  int stdout_read_ = -1;
  int stderr_read_ = -1;
  std::string stderr_buffer_;
};

}  // namespace belmoric::plugin_stdio::testing
