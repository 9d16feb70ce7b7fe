// The helpers that plugins move out of their process groups, as a daemon does with a double fork
// into a session of its own, come to the real program when their parents end: it ends them with
// the plugin whose mark they carry, the next agent ends those a killed one left, and it reaps
// those that end on their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "internal/process/process_stat.h"
#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::SizeIs;

// A helper that left its plugin's group carries the mark the agent put in the plugin's
// environment, and ends with the plugin whose mark it carries, whatever else runs: the helper of
// a plugin that still runs stays. A helper that cleared its environment carries no mark; while a
// plugin that started before it still runs, it may be that plugin's, and it stays until the
// agent's stop, which takes every one of them.
TEST(AdoptedHelperAgentTest, APluginsEndEndsTheHelpersThatCarryItsMark) {
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  agent.InstallTestPlugin("older", "detach record=detached\n" + RegisterAndReady("older"));
  agent.InstallTestPlugin("newer", RegisterAndReady("newer") + "await-file path=" + go +
                                       "\ndetach record=detached\n"
                                       "detach record=unmarked clear-env\nexit status=3\n");
  agent.Configure({"older", "newer"}, "agent.plugins.restart_policy = never\n");
  AgentProcess run = agent.Serve();
  for (const char* name : {"older", "newer"})
    ASSERT_TRUE(run.WaitForErr(Registered(name), kStartUp)) << run.Err();
  const std::vector<long> older_helpers = RecordedPids(agent.VersionDir("older") + "/detached");
  ASSERT_THAT(older_helpers, SizeIs(1));

  std::ofstream(go).put('x');
  ASSERT_TRUE(run.WaitForErr(
      "[INFO] plugin restart policy is 'never' - not restarting plugin_id=newer.", kStartUp))
      << run.Err();
  const std::vector<long> newer_helpers = RecordedPids(agent.VersionDir("newer") + "/detached");
  const std::vector<long> unmarked = RecordedPids(agent.VersionDir("newer") + "/unmarked");
  ASSERT_THAT(newer_helpers, SizeIs(1));
  ASSERT_THAT(unmarked, SizeIs(1));
  EXPECT_TRUE(ProcessEnded(newer_helpers[0])) << "the helper outlived its plugin";
  EXPECT_FALSE(ProcessEnded(older_helpers[0])) << "the helper of a plugin that still runs";
  EXPECT_FALSE(ProcessEnded(unmarked[0])) << "an unmarked helper the older plugin may have made";

  StopsCleanlyOnSigterm(run);
  for (long helper : {older_helpers[0], unmarked[0]})
    EXPECT_TRUE(ProcessEnded(helper)) << "helper " << helper << " outlived the agent";
}

// A workload that crash-loops beside a plugin that never stops (as "database" does in every
// deployment): each run's helper ends with that run, none is left behind to pile up.
TEST(AdoptedHelperAgentTest, EachRunOfACrashLoopingPluginTakesItsHelperWithIt) {
  PluginAgent agent;
  agent.InstallTestPlugin("database", RegisterAndReady("database"));
  agent.InstallTestPlugin(
      "looper", "detach record=helpers\n" + RegisterAndReady("looper") + "exit status=3\n");
  agent.Configure({"database", "looper"}, "agent.plugins.restart_delay_seconds = 1\n");
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("database"), kStartUp)) << run.Err();
  constexpr int kRuns = 3;
  ASSERT_TRUE(run.WaitForErrCount("[INFO] scheduling restart plugin=looper ", kRuns, 120s))
      << run.Err();
  // The exit of a run ends its helper before its restart is scheduled; a later run may have
  // started its own by now.
  const std::vector<long> helpers = RecordedPids(agent.VersionDir("looper") + "/helpers");
  ASSERT_GE(helpers.size(), static_cast<std::size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i)
    EXPECT_TRUE(ProcessEnded(helpers[i])) << "the helper of run " << i + 1 << " outlived it";
  StopsCleanlyOnSigterm(run);
}

// An agent killed outright leaves its plugin's helpers to init. The next agent, before it starts
// any plugin, ends those that carry the mark of a plugin the killed agent recorded, as it ends the
// plugin's group, and says how many it ended.
TEST(AdoptedHelperAgentTest, TheHelperOfAPluginOfAKilledAgentIsEndedByTheNext) {
  PluginAgent agent;
  agent.InstallTestPlugin("hold", "detach record=helpers\n" + RegisterAndReady("hold"));
  agent.Configure({"hold"});
  std::vector<long> helpers;
  {
    AgentProcess run = agent.Serve();
    ASSERT_TRUE(run.WaitForErr(Registered("hold"), kStartUp)) << run.Err();
    helpers = RecordedPids(agent.VersionDir("hold") + "/helpers");
    ASSERT_THAT(helpers, SizeIs(1));
    ASSERT_TRUE(run.Signal(SIGKILL));
    run.WaitForExit(kShutdown);
  }
  ASSERT_FALSE(ProcessEnded(helpers[0])) << "the killed agent took its helper";

  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("hold"), kStartUp)) << run.Err();
  EXPECT_TRUE(ProcessEnded(helpers[0])) << "the helper of the killed agent's plugin outlived it";
  const std::string& log = run.Err();
  // The plugin itself may still be on its way out after the end of its input, and be counted.
  const std::size_t ended = FindRecord(log, {"[INFO] plugins of an earlier agent run ended"});
  EXPECT_NE(ended, std::string::npos) << log;
  EXPECT_LT(ended, log.find(Registered("hold"))) << "before the plugin started again";
  StopsCleanlyOnSigterm(run);
  for (long pid : RecordedPids(agent.VersionDir("hold") + "/helpers")) {
    if (!ProcessEnded(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

void ExpectAnEndedHelperReaped(bool sigchld_blocked) {
  PluginAgent agent;
  agent.InstallTestPlugin("brief", "detach record=detached\n" + RegisterAndReady("brief"));
  agent.Configure({"brief"});
  AgentProcess run =
      sigchld_blocked ? agent.Serve({"/usr/bin/python3", "-c",
                                     "import os, signal, sys\n"
                                     "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})\n"
                                     "os.execv(sys.argv[1], sys.argv[1:])\n"})
                      : agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("brief"), kStartUp)) << run.Err();
  const std::vector<long> helpers = RecordedPids(agent.VersionDir("brief") + "/detached");
  ASSERT_THAT(helpers, SizeIs(1));
  const auto helper = static_cast<pid_t>(helpers[0]);
  const auto started = process::ReadProcessStat(helper);
  ASSERT_TRUE(started) << "helper " << helper;
  ASSERT_EQ(started->ppid, run.pid());
  ASSERT_EQ(::kill(helper, SIGTERM), 0);
  // Gone from /proc: reaped (a pid handed on since would show another start).
  const auto reaped = [&] {
    auto now = process::ReadProcessStat(helper);
    return !now || now->start_time != started->start_time;
  };
  EXPECT_TRUE(run.CollectUntil(reaped, kStartUp)) << "helper " << helper << " left unreaped";
  EXPECT_THAT(run.Err(), ::testing::Not(::testing::HasSubstr("plugin helper processes ended")))
      << "nothing of the plugin was ended";
  StopsCleanlyOnSigterm(run);
}

// A helper that ends while its plugin runs, not by the agent's doing, has come to the agent, which
// reaps it: no exited process is left waiting for its parent. Also when the agent was started
// with SIGCHLD blocked, as a parent's mask survives exec.
TEST(AdoptedHelperAgentTest, AnAdoptedHelperThatEndsOnItsOwnIsReaped) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "started with SIGCHLD blocked" : "started with no signal blocked");
    ExpectAnEndedHelperReaped(blocked);
  }
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
