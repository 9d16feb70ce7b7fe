#include "internal/agent/command_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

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

bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string field;
  std::string state;
  stat >> field >> field >> state;
  return state == "Z";
}

TEST(CommandRunnerTest, AHungCommandIsKilledWithItsWholeGroup) {
  // Long enough for the shell to start the sleeper and say which it is, even on a loaded machine.
  const auto started = std::chrono::steady_clock::now();
  CommandOutcome outcome = runShell("/bin/sleep 30 & echo $!; wait", 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(errorText(outcome), "command did not finish within 2s");

  const pid_t sleeper = std::stoi(outcome.output);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!processGone(sleeper) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(processGone(sleeper));
}

}  // namespace
}  // namespace belmoric::agent
