/*
 * Runs real child processes to check what a plugin inherits, how its end is told and what a signal
 * does after the reap; the environment test needs no process. The first test starts a helper that
 * reports one fact per line, which ReadAll collects and ParseReport turns into a map. The other
 * process tests use sleep and cat, whose behaviour without arguments decides whether they end by
 * themselves.
 */
#include "internal/modules/plugin_runtime/child_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <sstream>

namespace belmoric::plugin_runtime {
namespace {

using ::testing::ElementsAre;

// Splits each line at its first space: "cwd /a b" gives cwd the value "/a b". A line without a
// space becomes a key with an empty value.
std::map<std::string, std::string> ParseReport(const std::string& text) {
  std::map<std::string, std::string> report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find(' ');
    report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return report;
}

// Reads to the end of input, which a pipe reaches only when no write end is left open; a read
// error ends the loop as well.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST(ChildProcessTest, APluginStartsAloneInItsGroupWithDefaultSignalsAndOnlyItsStdio) {
  // What the agent does to itself must not reach a plugin: SIGPIPE ignored, a signal blocked, an
  // inheritable descriptor open.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  // Without O_CLOEXEC this descriptor survives an exec, so it would show in the reported fds if
  // the start let it through.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto child =
      ChildProcess::Spawn(CHILD_REPORT_BINARY,
                          childEnvironment({"BELMORIC_AGENT_OTP=stale", "PATH=/usr/bin:/bin"},
                                           {{"BELMORIC_AGENT_OTP", "fresh"}}),
                          null_in, out[1], STDERR_FILENO);
  ::close(out[1]);
  ::close(null_in);
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(child) << child.error().Message();

  // The test's own copy of the write end is closed above; were it still open, this read would not
  // end.
  auto report = ParseReport(ReadAll(out[0]));
  ::close(out[0]);
  EXPECT_EQ(report["argc"], "1");
  EXPECT_EQ(report["own_group"], "1");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(report["cwd"], cwd);
  // One entry, not two: the stale one is dropped before the fresh one is appended.
  EXPECT_EQ(report["otp_entries"], "1");
  EXPECT_EQ(report["otp"], "fresh");
  EXPECT_EQ(report["blocked"], "0");
  EXPECT_EQ(report["sigpipe_default"], "1");
  EXPECT_EQ(report["fds"], "0,1,2");

  ASSERT_TRUE((*child)->WaitExited());
  ChildExit exit = (*child)->Reap();
  EXPECT_EQ(exit.kind, ChildExit::Kind::kExited);
  EXPECT_EQ(exit.value, 0);
}

TEST(ChildProcessTest, AReapedChildIsNeverSignalled) {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto child = ChildProcess::Spawn("/bin/sleep", {}, null_fd, null_fd, null_fd);
  ::close(null_fd);
  // posix_spawn passes no arguments, so sleep fails at once with a usage error.
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_TRUE((*child)->WaitExited());
  EXPECT_TRUE(processExitConfirmed(child->get()));
  ChildExit exit = (*child)->Reap();
  EXPECT_EQ(exit.kind, ChildExit::Kind::kExited);
  EXPECT_NE(exit.value, 0);
  EXPECT_EQ((*child)->Reap().value, exit.value) << "a second reap repeats the outcome";

  // Its pid may belong to another process by now.
  auto killed = (*child)->Kill(SIGKILL, true);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "no such process");
  // Both the group kill and the fallback to the child alone fail, since the outcome is already
  // stored.
  EXPECT_FALSE(terminateProcessTree(child->get()));
  EXPECT_TRUE(terminateProcessTree(nullptr));
  EXPECT_TRUE(processExitConfirmed(nullptr));
}

TEST(ChildProcessTest, ASignalDeathAndAFailedStartAreTold) {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // This cat reads end of file from /dev/null and ends by itself.
  auto child = ChildProcess::Spawn("/bin/cat", {}, null_fd, null_fd, null_fd);
  ASSERT_TRUE(child);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  // This cat blocks in its read: the test keeps in[1] open and writes nothing to it, so it runs
  // until it is killed.
  auto waiting = ChildProcess::Spawn("/bin/cat", {}, in[0], null_fd, null_fd);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(processExitConfirmed(waiting->get()));
  ASSERT_TRUE(terminateProcessTree(waiting->get()));
  EXPECT_TRUE((*waiting)->WaitExited());
  ChildExit killed = (*waiting)->Reap();
  EXPECT_EQ(killed.kind, ChildExit::Kind::kSignaled);
  EXPECT_EQ(killed.value, SIGKILL);
  ::close(in[0]);
  ::close(in[1]);
  (*child)->WaitExited();
  (*child)->Reap();

  auto missing = ChildProcess::Spawn("/nonexistent/plugin", {}, null_fd, null_fd, null_fd);
  ::close(null_fd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/plugin: no such file or directory");
}

TEST(ChildEnvironmentTest, TheAgentsOwnEntriesReplaceThoseItInheritedAndComeLast) {
  // The bare name without '=' and the longer OTPX name do not match, so they keep their places.
  // The two names set here come last, in the order of `own`.
  EXPECT_THAT(
      childEnvironment({"HOME=/root", "BELMORIC_AGENT_OTP=old", "BELMORIC_AGENT_OTPX=kept",
                        "BELMORIC_PLUGIN_INSTANCE=parent.1", "BELMORIC_AGENT_OTP"},
                       {{"BELMORIC_PLUGIN_INSTANCE", "p.x"}, {"BELMORIC_AGENT_OTP", "new"}}),
      ElementsAre("HOME=/root", "BELMORIC_AGENT_OTPX=kept", "BELMORIC_AGENT_OTP",
                  "BELMORIC_PLUGIN_INSTANCE=p.x", "BELMORIC_AGENT_OTP=new"));
}

}  // namespace
}  // namespace belmoric::plugin_runtime
