#include "internal/modules/plugin_runtime/adopted_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/modules/plugin_runtime/testing/process_starts.h"
#include "internal/process/child_exit.h"
#include "internal/process/orphan_reaper.h"
#include "internal/process/piped_child.h"
#include "internal/process/process_stat.h"
#include "internal/process/spawn.h"

namespace belmoric::plugin_runtime {
namespace {

using testing::NextStartTick;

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

// A shell of ours, with `environment`, that runs `script`, and the pid the script writes first.
struct Shell {
  pid_t pid = -1;
  pid_t reported = -1;
};
Shell RunShell(const std::string& script, const std::vector<std::string>& environment = {}) {
  auto shell = process::SpawnPiped(
      {.path = "/bin/sh", .argv = {"sh", "-c", script}, .environment = environment}, {.out = true});
  EXPECT_TRUE(shell) << shell.error().Message();
  if (!shell) return {};
  std::string line;
  char c = 0;
  while (::read(shell->stdout_read.get(), &c, 1) == 1 && c != '\n')
    line.push_back(c);
  EXPECT_FALSE(line.empty()) << "the shell reported no pid";
  return {shell->pid, static_cast<pid_t>(std::atol(line.c_str()))};
}

// A sleep whose parent, a shell of ours with `environment`, has ended and been reaped: it has come
// to the agent.
pid_t Orphan(const std::vector<std::string>& environment = {}) {
  const Shell shell = RunShell("sleep 600 >/dev/null & echo $!", environment);
  EXPECT_TRUE(process::WaitForExit(shell.pid));
  return shell.reported;
}

// A line that came to the agent: a shell with `environment` whose parent, a shell of ours, has
// ended and been reaped, running `command` in the background; the pid of `command`.
pid_t OrphanedLine(const std::vector<std::string>& environment, const std::string& command) {
  const Shell shell = RunShell(
      "sh -c '" + command + " >/dev/null & echo $!; exec >/dev/null; wait' & exit 0", environment);
  EXPECT_TRUE(process::WaitForExit(shell.pid));
  return shell.reported;
}

// A sleep whose parent, a shell of ours with `environment`, waits for it.
Shell HeldSleep(const std::vector<std::string>& environment = {}) {
  return RunShell("sleep 600 >/dev/null & echo $!; exec >/dev/null; wait", environment);
}

void End(pid_t pid) {
  ::kill(pid, SIGKILL);
}

std::vector<std::string> Marked(const std::string& mark) {
  return {"BELMORIC_PLUGIN_INSTANCE=" + mark};
}

// The selection for the processes as they are now.
bool Selected(const process::ListingTest& selection, pid_t pid) {
  return selection(process::ListProcesses())(Stat(pid));
}

// A line of processes is followed in the listing it came with, not in /proc: processes the
// listing alone knows of, below an orphan of the agent's, are selected by their starts.
TEST(AdoptedHelpersTest, ALineIsFollowedInTheListing) {
  auto reaper = process::OrphanReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().Message();
  const pid_t unused = 1 << 22;
  const std::vector<process::ProcessStat> listing = {
      {.pid = unused + 1, .state = 'S', .ppid = ::getpid(), .start_time = 5},
      {.pid = unused + 2, .state = 'S', .ppid = unused + 1, .start_time = 6},
  };
  const process::ProcessTest test = adoptedHelpersOf(unused, 4, "p.1")(listing);
  EXPECT_TRUE(test(listing[1]));
  EXPECT_FALSE(adoptedHelpersOf(unused, 6, "p.1")(listing)(listing[1]))
      << "the top of its line started before the plugin";
  EXPECT_FALSE(test({.pid = unused + 3, .ppid = unused + 9, .start_time = 7}))
      << "a line that leads out of the listing";
}

// A process that came to the agent and carries a plugin's mark, or below the nearest process of
// its line that does, goes with that plugin and no other, whatever else runs.
TEST(AdoptedHelpersTest, AMarkTellsWhosePluginAnOrphanIs) {
  auto reaper = process::OrphanReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().Message();
  const pid_t older = Sleeper();
  NextStartTick();
  const pid_t leader = Sleeper();
  const std::uint64_t leader_start = Stat(leader).start_time;
  NextStartTick();
  const pid_t mine = Orphan(Marked("p.1"));
  const pid_t theirs = Orphan(Marked("q.1"));
  const pid_t unmarked = Orphan();
  // A sleep whose environment is empty, below a shell with the mark.
  const pid_t below = OrphanedLine(Marked("p.1"), "env -i /bin/sleep 600");
  // The other way round: the nearest mark counts.
  const pid_t nearer =
      OrphanedLine(Marked("q.1"), "env -i BELMORIC_PLUGIN_INSTANCE=p.1 /bin/sleep 600");
  NextStartTick();
  const Shell held = HeldSleep(Marked("p.1"));

  const process::ListingTest of_leader = adoptedHelpersOf(leader, leader_start, "p.1");
  EXPECT_TRUE(Selected(of_leader, mine))
      << "the older plugin still runs, but the mark is this one's";
  EXPECT_FALSE(Selected(of_leader, theirs));
  EXPECT_FALSE(Selected(of_leader, unmarked)) << "the older plugin still runs: it may be its";
  EXPECT_TRUE(Selected(of_leader, below));
  EXPECT_TRUE(Selected(of_leader, nearer));
  EXPECT_FALSE(Selected(adoptedHelpersOf(leader, leader_start, "q.1"), nearer));
  EXPECT_FALSE(Selected(of_leader, held.reported)) << "its parent, a child of ours, runs";

  for (pid_t pid : {older, leader, mine, theirs, unmarked, below, nearer, held.reported})
    End(pid);
  for (pid_t pid : {older, leader, held.pid})
    EXPECT_TRUE(process::WaitForExit(pid));
}

// Of the processes without a mark that came to the agent, those that started while a plugin ran
// and after every other plugin still running go with that plugin; nothing the agent still knows
// the parent of, and nothing that started before the plugin.
TEST(AdoptedHelpersTest, AnUnmarkedOrphanGoesWithThePluginThatRanLongestBeforeIt) {
  // What came to the agent and started late enough, as far as its stat tells.
  const std::vector<process::ProcessStat> listing = {
      {.pid = 1 << 22, .ppid = ::getpid(), .start_time = 2}};
  EXPECT_FALSE(adoptedHelpersOf(1 << 22 | 1, 1, "p.1")(listing)(listing[0]))
      << "nothing comes to an agent that is not the subreaper";

  auto reaper = process::OrphanReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().Message();
  const pid_t early = Orphan();
  NextStartTick();
  const pid_t other = Sleeper();
  NextStartTick();
  const pid_t leader = Sleeper();
  const std::uint64_t leader_start = Stat(leader).start_time;
  NextStartTick();
  const pid_t late = Orphan();
  ASSERT_EQ(Stat(late).ppid, ::getpid());
  // A sleep whose parent, a shell of ours, still runs; started a tick later, as a child of ours
  // started within the orphan's tick may be where the orphan came from.
  NextStartTick();
  const Shell held = HeldSleep();

  const process::ListingTest of_leader = adoptedHelpersOf(leader, leader_start, "p.1");
  EXPECT_FALSE(Selected(of_leader, late)) << "the older plugin still runs: it may be its";
  EXPECT_FALSE(Selected(adoptedHelpersOf(other, Stat(other).start_time, "q.1"), late))
      << "so may the newer, which still runs";

  End(other);
  ASSERT_TRUE(process::WaitForExit(other));
  EXPECT_TRUE(Selected(of_leader, late));
  EXPECT_FALSE(Selected(of_leader, early)) << "started before the plugin";
  EXPECT_FALSE(Selected(of_leader, held.reported)) << "its parent is known";
  EXPECT_FALSE(Selected(of_leader, leader)) << "the plugin's own process";
  EXPECT_FALSE(Selected(adoptedHelpersOf(leader, 0, "p.1"), late)) << "no start to compare with";

  for (pid_t pid : {early, late, held.reported, leader})
    End(pid);
  EXPECT_TRUE(process::WaitForExit(held.pid));
  EXPECT_TRUE(process::WaitForExit(leader));
}

}  // namespace
}  // namespace belmoric::plugin_runtime
