#include "internal/process/process_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/base/testing/simulated_clock.h"
#include "internal/process/child_exit.h"
#include "internal/process/spawn.h"

namespace belmoric::process {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr GroupEndTimes kTimes{.grace = 2s, .kill_wait = 5s};

// The live processes of group `pgid`.
std::vector<ProcessStat> LiveMembers(pid_t pgid) {
  std::vector<ProcessStat> members;
  for (const ProcessStat& stat : ListProcesses()) {
    if (stat.pgid == pgid && !stat.ended()) members.push_back(stat);
  }
  return members;
}

bool Ended(const ProcessStat& member) {
  auto now = ReadProcessStat(member.pid);
  return !now || now->start_time != member.start_time || now->ended();
}

// A shell in a group of its own that runs `script` and exits, left unreaped as the exit watcher
// leaves a plugin while it ends the rest of its group.
class ExitedLeader {
 public:
  explicit ExitedLeader(const std::string& script) {
    auto pid = Spawn(
        {.path = "/bin/sh", .argv = {"sh", "-c", script}, .environment = CurrentEnvironment()});
    if (!pid) throw std::runtime_error(pid.error().Message());
    pid_ = *pid;
    auto pidfd = OpenPidfd(pid_);
    if (!pidfd) throw std::runtime_error(pidfd.error().Message());
    pollfd exited{pidfd->get(), POLLIN, 0};
    while (::poll(&exited, 1, -1) < 0 && errno == EINTR) {
    }
  }
  ~ExitedLeader() {
    ::killpg(pid_, SIGKILL);
    (void)WaitForExit(pid_);
  }
  ExitedLeader(const ExitedLeader&) = delete;
  ExitedLeader& operator=(const ExitedLeader&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

bool Everyone(const ProcessStat&) {
  return true;
}

// The waits of EndProcessGroup run on the simulated clock.
class ProcessGroupTest : public ::testing::Test {
 protected:
  // Ends the group where no member should need the grace: one that outlives its SIGTERM fails
  // the test, once the clock has moved on past the grace, instead of hanging it.
  GroupEnding EndWithoutTheGrace(pid_t leader, const ProcessTest& selects) {
    GroupEnding ending;
    EXPECT_TRUE(clock_.ReturnsWithoutTimePassing([&] {
      ending = EndProcessGroup(leader, selects, kTimes);
    })) << "a member outlived its SIGTERM";
    return ending;
  }

  base::testing::SimulatedClock clock_;
  base::testing::ScopedMonotonic scoped_{clock_};
};

TEST(ProcessStatTest, ReadsTheFieldsAfterAnyCommandName) {
  const std::string tail = " 1 4242 4241 0 -1 4194560 99 0 0 0 0 0 0 0 20 0 1 0 987654 7000 ";
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"plain", "4243 (sleep) S" + tail},
      {"blanks and parentheses", "4243 (a) b (c)) S" + tail},
      {"end of line after the fields", "4243 (x) S" + tail + "1 2 3\n"},
  };
  for (const auto& c : cases) {
    auto stat = ParseProcessStat(c.text);
    ASSERT_TRUE(stat) << c.name << ": " << stat.error().Message();
    EXPECT_EQ(stat->pid, 4243) << c.name;
    EXPECT_EQ(stat->state, 'S') << c.name;
    EXPECT_EQ(stat->ppid, 1) << c.name;
    EXPECT_EQ(stat->pgid, 4242) << c.name;
    EXPECT_EQ(stat->sid, 4241) << c.name;
    EXPECT_EQ(stat->start_time, 987654u) << c.name;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "4243 sleep S 1 2", "4243 (x) S 1 2 3", "x (y) S" + tail}) {
    EXPECT_FALSE(ParseProcessStat(bad)) << bad;
  }
}

TEST(ProcessStatTest, ReadsItsOwnProcess) {
  auto self = ReadProcessStat(::getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgid, ::getpgrp());
  EXPECT_EQ(self->sid, ::getsid(0));
  EXPECT_GT(self->start_time, 0u);
  EXPECT_FALSE(ReadProcessStat(-1));
  auto boot = BootId();
  ASSERT_TRUE(boot) << boot.error().Message();
  EXPECT_THAT(*boot, SizeIs(36));
}

TEST_F(ProcessGroupTest, AGroupOfAnExitedLeaderAloneNeedsNothing) {
  ExitedLeader leader("exit 0");
  const GroupEnding ending = EndWithoutTheGrace(leader.pid(), Everyone);
  EXPECT_EQ(ending.terminated, 0u);
  EXPECT_EQ(ending.killed, 0u);
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(ProcessGroupTest, MembersThatHeedSigtermEndWithoutTheGrace) {
  ExitedLeader leader("sleep 600 & sleep 600 & exit 0");
  const std::vector<ProcessStat> members = LiveMembers(leader.pid());
  ASSERT_THAT(members, SizeIs(2));

  const GroupEnding ending = EndWithoutTheGrace(leader.pid(), Everyone);
  EXPECT_EQ(ending.terminated, 2u);
  EXPECT_EQ(ending.killed, 0u);
  EXPECT_EQ(ending.survivors, 0u);
  for (const ProcessStat& member : members)
    EXPECT_TRUE(Ended(member)) << member.pid;
}

TEST_F(ProcessGroupTest, MembersThatIgnoreSigtermAreKilledOnceTheGraceHasPassed) {
  // The children inherit the ignored SIGTERM.
  ExitedLeader leader("trap '' TERM; sleep 600 & sleep 600 & exit 0");
  const std::vector<ProcessStat> members = LiveMembers(leader.pid());
  ASSERT_THAT(members, SizeIs(2));

  GroupEnding ending;
  std::thread ender([&] { ending = EndProcessGroup(leader.pid(), Everyone, kTimes); });
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Now() + kTimes.grace));
  for (const ProcessStat& member : members)
    EXPECT_FALSE(Ended(member)) << member.pid << " ended before the grace passed";
  clock_.Advance(kTimes.grace);
  ender.join();

  EXPECT_EQ(ending.terminated, 2u);
  EXPECT_EQ(ending.killed, 2u);
  EXPECT_EQ(ending.survivors, 0u);
  EXPECT_THAT(LiveMembers(leader.pid()), IsEmpty());
}

TEST_F(ProcessGroupTest, AMemberStartedOnTheSignalIsFoundByLookingAgain) {
  // The subshell answers SIGTERM by starting one more member, then ends; the leader exits once
  // the subshell has its first child and its trap. Both children are forked while the subshell's
  // SIGTERM is at its default: a child forked under the trap has the shell's handler until it
  // execs, and a SIGTERM that came in that window would be lost with the handler.
  ExitedLeader leader(
      "d=$(mktemp -d); mkfifo $d/ready; "
      "(sleep 600 & trap 'trap - TERM; sleep 600 &' TERM; echo > $d/ready; wait) & "
      "read line < $d/ready; rm -r $d; exit 0");
  ASSERT_THAT(LiveMembers(leader.pid()), SizeIs(2));

  const GroupEnding ending = EndWithoutTheGrace(leader.pid(), Everyone);
  EXPECT_EQ(ending.terminated, 3u);
  EXPECT_EQ(ending.killed, 0u);
  EXPECT_THAT(LiveMembers(leader.pid()), IsEmpty());
}

TEST_F(ProcessGroupTest, ProcessesTheTestRefusesAreLeftAlone) {
  ExitedLeader leader("sleep 600 & exit 0");
  const std::vector<ProcessStat> members = LiveMembers(leader.pid());
  ASSERT_THAT(members, SizeIs(1));

  const GroupEnding ending =
      EndWithoutTheGrace(leader.pid(), [](const ProcessStat&) { return false; });
  EXPECT_EQ(ending.terminated, 0u);
  EXPECT_FALSE(Ended(members[0]));
}

}  // namespace
}  // namespace belmoric::process
