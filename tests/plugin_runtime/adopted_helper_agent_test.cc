// The helpers that plugins move out of their process groups, as a daemon does with a double fork
// into a session of its own, come to the real program when their parents end: it leaves alone
// those that may be of a plugin that still runs, and reaps those that end on their own.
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

// Which plugin a helper that left its group came from, the agent cannot tell: it ends such a
// helper only once no plugin that started before it still runs. A plugin's end never takes the
// helper of a plugin that started before it, and the agent's stop takes every one of them.
TEST(AdoptedHelperAgentTest, APluginsEndLeavesTheHelpersOfAPluginThatStartedBefore) {
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  agent.InstallTestPlugin("older", "detach record=detached\n" + RegisterAndReady("older"));
  agent.InstallTestPlugin("newer", RegisterAndReady("newer") + "await-file path=" + go +
                                       "\ndetach record=detached\nexit status=3\n");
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
  ASSERT_THAT(newer_helpers, SizeIs(1));
  EXPECT_FALSE(ProcessEnded(older_helpers[0])) << "the helper of a plugin that still runs";

  StopsCleanlyOnSigterm(run);
  for (long helper : {older_helpers[0], newer_helpers[0]})
    EXPECT_TRUE(ProcessEnded(helper)) << "helper " << helper << " outlived the agent";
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
