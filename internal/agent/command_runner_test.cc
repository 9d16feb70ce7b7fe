#include "internal/agent/command_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "internal/base/os_error.h"
#include "internal/process/child_exit.h"

namespace belmoric::agent {
namespace {

using namespace std::chrono_literals;

CommandOutcome runShell(const std::string& script, std::chrono::nanoseconds timeout = 10s) {
  return runCombinedOutput("/bin/sh", {"-c", script}, timeout);
}

std::string errorText(const CommandOutcome& outcome) {
  return outcome.error ? outcome.error->Message() : "";
}

TEST(CommandRunnerTest, OutcomesOfFinishedCommands) {
  struct Case {
    std::string script;
    std::string output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; echo out again", "out\nerr\nout again\n", ""},
      {"echo failing; exit 4", "failing\n", "exit status 4"},
      {"kill -TERM $$", "", "signal: terminated"},
      // Standard input is empty, not the agent's.
      {"read line; echo \"read gave $?\"", "read gave 1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    CommandOutcome outcome = runShell(c.script);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(errorText(outcome), c.error);
  }
}

TEST(CommandRunnerTest, AMissingExecutableIsAStartFailure) {
  CommandOutcome outcome = runCombinedOutput("/nonexistent/tool", {}, 10s);
  EXPECT_EQ(errorText(outcome), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(CommandRunnerTest, TheChildLeadsItsOwnProcessGroupWithDefaultSignals) {
  ::signal(SIGPIPE, SIG_IGN);
  CommandOutcome outcome = runShell(
      "read -r stat < /proc/$$/stat; set -- $stat; echo \"$1 $5\";"
      "while read -r key value; do [ \"$key\" = SigIgn: ] && echo \"$value\"; done "
      "< /proc/$$/status; true");
  ASSERT_FALSE(outcome.error) << errorText(outcome);
  std::istringstream lines(outcome.output);
  pid_t pid = 0;
  pid_t group = 0;
  std::string ignored;
  lines >> pid >> group >> ignored;
  EXPECT_EQ(pid, group);
  EXPECT_NE(group, ::getpgrp());
  // The agent ignores SIGPIPE; its children must not inherit that.
  const unsigned long long ignored_mask = std::stoull(ignored, nullptr, 16);
  EXPECT_EQ((ignored_mask >> (SIGPIPE - 1)) & 1, 0u) << ignored;
}

TEST(CommandRunnerTest, TheChildInheritsNoOtherDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec, as a careless library might
  CommandOutcome outcome =
      runShell("for fd in " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) +
               "; do [ -e /proc/$$/fd/$fd ] && echo \"$fd open\"; done; true");
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(outcome.error) << errorText(outcome);
  EXPECT_EQ(outcome.output, "");
}

// Waits until the process `pid` has ended (a zombie has), at most `limit`. The process need not
// be ours: its pidfd becomes readable when it ends.
bool WaitForEnd(pid_t pid, std::chrono::milliseconds limit) {
  auto ended = process::OpenPidfd(pid);
  if (!ended) {
    const base::Errno* cause = base::As<base::Errno>(ended.error());
    return cause && cause->code == ESRCH;  // already reaped
  }
  pollfd exit_event{ended->get(), POLLIN, 0};
  return ::poll(&exit_event, 1, static_cast<int>(limit.count())) == 1;
}

TEST(CommandRunnerTest, AHungCommandIsKilledWithItsWholeGroup) {
  // Long enough for the shell to start the sleeper and say which it is, even on a loaded machine.
  const auto started = std::chrono::steady_clock::now();
  CommandOutcome outcome = runShell("/bin/sleep 30 & echo $!; wait", 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(errorText(outcome), "command did not finish within 2s");

  EXPECT_TRUE(WaitForEnd(std::stoi(outcome.output), 5s));
}

}  // namespace
}  // namespace belmoric::agent
