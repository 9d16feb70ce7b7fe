#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/unique_fd.h"

namespace belmoric::tests {

// One run of the agent program in a directory of its own, with standard input empty and its two
// output streams collected apart. A process still running when the object ends is killed.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::string& cwd);
  // Runs the program through `launcher`: its first word is run with the rest of it, then the
  // program's path and `args`, as its arguments. A launcher that ends by exec'ing the program
  // keeps the process id, so the object watches and signals the program itself.
  AgentProcess(const std::vector<std::string>& args, const std::string& cwd,
               const std::vector<std::string>& launcher);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Collects output until standard error holds `text`; false when the time passes or the
  // program closes its output first.
  bool WaitForErr(std::string_view text, std::chrono::milliseconds timeout) {
    return WaitForErrCount(text, 1, timeout);
  }
  // Collects output until standard error holds `text` at least `count` times; false when the
  // time passes or the program closes its output first.
  bool WaitForErrCount(std::string_view text, int count, std::chrono::milliseconds timeout);

  // Collects output until `done` holds, looking again at least every 50 ms; false when `timeout`
  // passes first. A test that waits for something the program does elsewhere (in a file, say)
  // waits this way, so that the program never blocks on a full output pipe meanwhile.
  bool CollectUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Waits until the program has a handler of its own for each of `signal_numbers`, as the kernel
  // reports it; false when the time passes first.
  bool WaitUntilCaught(const std::vector<int>& signal_numbers, std::chrono::milliseconds timeout);

  // Sends `signal_number` to the program; false once it has been reaped.
  bool Signal(int signal_number);

  // Sends `signal_number` again and again, a millisecond apart, until the program ends; returns
  // how many were sent while it had not yet ended.
  int SignalUntilExit(int signal_number, std::chrono::milliseconds timeout);

  // The exit code (128 plus the signal number for a program that a signal ended), or nothing when
  // it is still running after `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

  // The program's process id, for a look at it under /proc while it runs.
  pid_t pid() const { return pid_; }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  // Reads what is ready within `wait`; false when both streams have ended.
  bool Collect(std::chrono::milliseconds wait);
  // Reaps the program when it has ended.
  bool Reaped();

  pid_t pid_ = -1;
  // Readable once the program has ended.
  base::UniqueFd exited_;
  base::UniqueFd out_fd_;
  base::UniqueFd err_fd_;
  std::string out_;
  std::string err_;
  std::optional<int> exit_code_;
};

// What a finished run of the program left.
struct AgentRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args` in directory `cwd` and waits for it to end, at most `timeout`;
// throws when it is still running then.
AgentRun RunAgent(const std::vector<std::string>& args, const std::string& cwd,
                  std::chrono::milliseconds timeout = std::chrono::minutes(2));

}  // namespace belmoric::tests
