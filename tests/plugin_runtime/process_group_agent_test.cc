// Nothing a plugin starts outlives the plugin or the agent, in its process group or moved out of
// it: the real program with test plugins that start helpers of their own, some of which ignore
// SIGTERM, and plugins that ignore both SIGTERM and the end of their input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "internal/process/process_stat.h"
#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::SizeIs;

// The live processes started from the entrypoint of `name`.
std::vector<long> RunningInstances(const PluginAgent& agent, const std::string& name) {
  const std::string entrypoint = agent.VersionDir(name) + "/plugin";
  std::vector<long> pids;
  for (const process::ProcessStat& stat : process::ListProcesses()) {
    if (stat.ended()) continue;
    std::ifstream cmdline("/proc/" + std::to_string(stat.pid) + "/cmdline");
    std::string argv0;
    if (std::getline(cmdline, argv0, '\0') && argv0 == entrypoint) pids.push_back(stat.pid);
  }
  return pids;
}

std::string HelpersEnded(const std::string& name) {
  return "[INFO] plugin helper processes ended plugin_id=" + name + ".";
}

// Two helpers, the second deaf to SIGTERM as its parent is by then; when `detached`, each moves
// out of the plugin's group into a session of its own, as a daemon's double fork does, and its
// parent ends at once.
std::string TwoHelpers(bool detached) {
  return detached ? "detach record=helpers\ndetach ignore-sigterm record=helpers\n"
                  : "grandchild record=helpers\nignore-sigterm\ngrandchild record=helpers\n";
}

TEST(ProcessGroupAgentTest, APluginsHelpersEndWithItWhenItCrashesIsKilledOrIsStopped) {
  enum class Ending { kCrash, kKill, kStop };
  const struct {
    std::string name;
    Ending ending;
    // Logged once the plugin's exit has been dealt with.
    std::string after;
  } cases[] = {
      {"crasher", Ending::kCrash,
       "[INFO] plugin restart policy is 'never' - not restarting plugin_id=crasher."},
      {"victim", Ending::kKill,
       "[INFO] plugin restart policy is 'never' - not restarting plugin_id=victim."},
      {"stopped", Ending::kStop, "[INFO] plugin stopped plugin_id=stopped."},
  };
  for (bool detached : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (detached ? " detached" : ""));
      PluginAgent agent;
      const std::string go = agent.dir().File("go");
      // The crash comes once the agent has recorded the registration, so that it is a registered
      // plugin's crash.
      agent.InstallTestPlugin(
          c.name,
          "report path=report.json\n" + TwoHelpers(detached) + RegisterAndReady(c.name) +
              (c.ending == Ending::kCrash ? "await-file path=" + go + "\nexit status=3\n" : ""));
      agent.Configure({c.name},
                      "agent.plugins.restart_policy = never\n"
                      "agent.plugin_group_stop_grace_seconds = 1\n");
      AgentProcess run = agent.Serve();
      ASSERT_TRUE(run.WaitForErr(Registered(c.name), kStartUp)) << run.Err();
      const long leader = ReportedPid(agent.VersionDir(c.name) + "/report.json");
      ASSERT_GT(leader, 0);
      const std::vector<long> helpers = RecordedPids(agent.VersionDir(c.name) + "/helpers");
      ASSERT_THAT(helpers, SizeIs(2));
      if (detached) {
        // Out of reach of the group's signals, their parent gone: they came to the agent.
        for (long helper : helpers) {
          auto stat = process::ReadProcessStat(static_cast<pid_t>(helper));
          ASSERT_TRUE(stat) << "helper " << helper;
          EXPECT_NE(stat->pgid, leader) << "helper " << helper;
          EXPECT_EQ(stat->ppid, run.pid()) << "helper " << helper;
        }
      }

      switch (c.ending) {
        case Ending::kCrash:
          std::ofstream(go).put('x');
          break;
        case Ending::kKill:
          ASSERT_EQ(::kill(static_cast<pid_t>(leader), SIGKILL), 0);
          break;
        case Ending::kStop:
          StopsCleanlyOnSigterm(run);
          break;
      }
      if (c.ending != Ending::kStop) {
        ASSERT_TRUE(run.WaitForErr(c.after, kStartUp)) << run.Err();
      }
      for (long helper : helpers)
        EXPECT_TRUE(ProcessEnded(helper)) << "helper " << helper << " outlived " << c.name;
      const std::string& log = run.Err();
      const std::size_t ended = FindRecord(log, {HelpersEnded(c.name), "terminated=2 killed=1"});
      EXPECT_NE(ended, std::string::npos) << log;
      EXPECT_LT(ended, FindRecord(log, {c.after})) << log;
      if (c.ending != Ending::kStop) StopsCleanlyOnSigterm(run);
    }
  }
}

// The test kills each run once the agent has recorded its registration, so that every run is a
// registered plugin's crash and is restarted.
TEST(ProcessGroupAgentTest, ACrashLoopLeavesNothingBehindAndEndsEachGroupBeforeItsRestart) {
  constexpr int kCrashes = 4;
  PluginAgent agent;
  agent.InstallTestPlugin("looper", "report path=report.json\ngrandchild record=helpers\n" +
                                        RegisterAndReady("looper"));
  agent.Configure({"looper"}, "agent.plugins.restart_delay_seconds = 1\n");
  AgentProcess run = agent.Serve();
  for (int crash = 1; crash <= kCrashes; ++crash) {
    ASSERT_TRUE(run.WaitForErrCount(Registered("looper"), crash, kStartUp)) << run.Err();
    const long leader = ReportedPid(agent.VersionDir("looper") + "/report.json");
    ASSERT_GT(leader, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(leader), SIGKILL), 0);
    ASSERT_TRUE(run.WaitForErrCount("[INFO] scheduling restart plugin=looper", crash, kStartUp))
        << run.Err();
    // Each run's helper is gone once its restart is scheduled.
    const std::vector<long> helpers = RecordedPids(agent.VersionDir("looper") + "/helpers");
    ASSERT_THAT(helpers, SizeIs(crash));
    for (long helper : helpers)
      EXPECT_TRUE(ProcessEnded(helper)) << "helper " << helper << " outlived run " << crash;
  }
  StopsCleanlyOnSigterm(run);
  for (long helper : RecordedPids(agent.VersionDir("looper") + "/helpers"))
    EXPECT_TRUE(ProcessEnded(helper)) << "helper " << helper << " outlived its plugin";
  EXPECT_THAT(RunningInstances(agent, "looper"), ::testing::IsEmpty());
}

TEST(ProcessGroupAgentTest, APluginThatOutlivedAKilledAgentIsEndedBeforeTheNextAgentStartsIt) {
  PluginAgent agent;
  agent.InstallTestPlugin("hold", "ignore-sigterm\nignore-eof\nreport path=report.json\n" +
                                      TwoHelpers(false) + RegisterAndReady("hold"));
  agent.Configure({"hold"}, "agent.plugin_group_stop_grace_seconds = 1\n");
  const std::string report = agent.VersionDir("hold") + "/report.json";
  long first = 0;
  std::vector<long> first_helpers;
  {
    AgentProcess run = agent.Serve();
    ASSERT_TRUE(run.WaitForErr(Registered("hold"), kStartUp)) << run.Err();
    first = ReportedPid(report);
    first_helpers = RecordedPids(agent.VersionDir("hold") + "/helpers");
    ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
    ASSERT_TRUE(run.Signal(SIGTERM));
    // Killed while its stop waits out the plugin's graceful deadline.
    ASSERT_TRUE(run.WaitForErr(
        "[INFO] stopping plugin: initiating shutdown sequence plugin_id=hold.", kShutdown))
        << run.Err();
    ASSERT_TRUE(run.Signal(SIGKILL));
    ASSERT_EQ(run.WaitForExit(kShutdown), 128 + SIGKILL);
  }
  ASSERT_GT(first, 0);
  ASSERT_FALSE(ProcessEnded(first)) << "the killed agent's plugin was to outlive it";
  ASSERT_THAT(first_helpers, SizeIs(2));

  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("hold"), kStartUp)) << run.Err();
  EXPECT_TRUE(ProcessEnded(first)) << "the earlier agent's hold " << first << " still runs";
  for (long helper : first_helpers)
    EXPECT_TRUE(ProcessEnded(helper)) << "the earlier hold's helper " << helper << " still runs";
  const long second = ReportedPid(report);
  EXPECT_NE(second, first);
  EXPECT_THAT(RunningInstances(agent, "hold"), ::testing::ElementsAre(second));
  const std::string& log = run.Err();
  const std::size_t found = FindRecord(log, {"[WARN] plugin of an earlier agent run found running",
                                             "plugin_id=hold.", "processes=3"});
  EXPECT_NE(found, std::string::npos) << log;
  EXPECT_LT(found, FindRecord(log, {"plugin process started plugin_id=hold."})) << log;

  StopsCleanlyOnSigterm(run);
  EXPECT_THAT(RunningInstances(agent, "hold"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
