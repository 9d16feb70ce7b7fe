#include "internal/modules/plugin_runtime/adopted_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/testing/temp_dir.h"
#include "internal/process/child_exit.h"
#include "internal/process/orphan_reaper.h"
#include "internal/process/process_stat.h"
#include "internal/process/spawn.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// The clock ticks since boot that /proc gives a process's start in.
std::uint64_t BootTicks() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * ticks +
         static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1000000000u;
}

// Returns once a process started now starts a tick later than one started before: the starts
// the selection compares are in ticks.
void NextTick() {
  const std::uint64_t now = BootTicks();
  while (BootTicks() == now)
    std::this_thread::sleep_for(1ms);
}

process::ProcessStat Stat(pid_t pid) {
  auto stat = process::ReadProcessStat(pid);
  EXPECT_TRUE(stat) << pid;
  return stat.value_or(process::ProcessStat{});
}

pid_t Sleeper() {
  auto pid = process::Spawn({.path = "/bin/sleep", .argv = {"sleep", "600"}});
  EXPECT_TRUE(pid) << pid.error().Message();
  return pid.value_or(-1);
}

// A shell of ours that starts a sleep in the background, reports its pid and then runs
// `command`.
struct Background {
  pid_t shell = -1;
  pid_t sleep = -1;
};
Background StartBackground(const base::testing::TempDir& dir, const std::string& command) {
  const std::string file = dir.File("background");
  std::filesystem::remove(file);
  auto shell = process::Spawn({.path = "/bin/sh",
                               .argv = {"sh", "-c",
                                        "sleep 600 & echo $! > " + file + ".tmp; mv " + file +
                                            ".tmp " + file + "; " + command}});
  EXPECT_TRUE(shell) << shell.error().Message();
  if (!shell) return {};
  long pid = -1;
  for (int i = 0; i < 30000 && !(std::ifstream(file) >> pid); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_GT(pid, 0);
  return {*shell, static_cast<pid_t>(pid)};
}

// A sleep whose parent, a shell of ours, has ended and been reaped: it has come to the agent.
pid_t Orphan(const base::testing::TempDir& dir) {
  const Background started = StartBackground(dir, "exit 0");
  if (started.shell < 0) return -1;
  auto status = process::WaitForExit(started.shell);
  EXPECT_TRUE(status && *status == 0);
  return started.sleep;
}

void End(pid_t pid) {
  ::kill(pid, SIGKILL);
}

// Of the processes that came to the agent, those that started while a plugin ran and after every
// other plugin still running go with that plugin; nothing the agent still knows the parent of,
// and nothing that started before the plugin.
TEST(AdoptedHelpersTest, AnOrphanGoesWithThePluginThatRanLongestBeforeIt) {
  // What came to the agent and started late enough, as far as its stat tells.
  const process::ProcessStat candidate{.pid = 1 << 22, .ppid = ::getpid(), .start_time = 2};
  EXPECT_FALSE(adoptedHelpersOf(1 << 22 | 1, 1)(candidate))
      << "nothing comes to an agent that is not the subreaper";

  base::testing::TempDir dir;
  auto reaper = process::OrphanReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().Message();
  EXPECT_TRUE(adoptedHelpersOf(1 << 22 | 1, 1)(candidate)) << "the same once it is";
  const pid_t early = Orphan(dir);
  NextTick();
  const pid_t other = Sleeper();
  NextTick();
  const pid_t leader = Sleeper();
  const std::uint64_t leader_start = Stat(leader).start_time;
  NextTick();
  const pid_t late = Orphan(dir);
  ASSERT_EQ(Stat(late).ppid, ::getpid());
  // A sleep whose parent, a shell of ours, still runs; started a tick later, as a child of ours
  // started within the orphan's tick may be where the orphan came from.
  NextTick();
  const Background held = StartBackground(dir, "wait");

  const process::ProcessTest of_leader = adoptedHelpersOf(leader, leader_start);
  EXPECT_FALSE(of_leader(Stat(late))) << "the older plugin still runs: it may be its";
  EXPECT_FALSE(adoptedHelpersOf(other, Stat(other).start_time)(Stat(late)))
      << "so may the newer, which still runs";

  End(other);
  ASSERT_TRUE(process::WaitForExit(other));
  EXPECT_TRUE(of_leader(Stat(late)));
  EXPECT_FALSE(of_leader(Stat(early))) << "started before the plugin";
  EXPECT_FALSE(of_leader(Stat(held.sleep))) << "its parent is known";
  EXPECT_FALSE(of_leader(Stat(leader))) << "the plugin's own process";
  EXPECT_FALSE(adoptedHelpersOf(leader, 0)(Stat(late))) << "no start to compare with";

  for (pid_t pid : {early, late, held.sleep, leader})
    End(pid);
  EXPECT_TRUE(process::WaitForExit(held.shell));
  EXPECT_TRUE(process::WaitForExit(leader));
}

}  // namespace
}  // namespace belmoric::plugin_runtime
