// Nothing a plugin starts outlives the plugin or the agent, in its process group or moved out of
// it: the real program with test plugins that start helpers of their own, some of which ignore
// SIGTERM, and plugins that ignore both SIGTERM and the end of their input.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/testing/other_user.h"
#include "internal/process/process_stat.h"
#include "internal/process/testing/standing_group.h"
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

// The ledger line that names `group` truly: its leader's start time and session, in this boot.
std::string LedgerText(const process::testing::StandingGroup& group) {
  auto boot = process::BootId();
  if (!boot) return "";
  return "belmoric-plugin-process-groups 1\nboot " + *boot + "\n" + std::to_string(group.pid()) +
         " " + std::to_string(group.stat().start_time) + " " + std::to_string(group.stat().sid) +
         " victim.AAAAAAAA\n";
}

// A local user who could write the data directory lists a process group of root's in the ledger,
// with its true start time and the boot it began in: the agent ends groups only from a ledger it
// wrote itself, which nobody else could have changed since, and says why it ignored any other.
TEST(ProcessGroupAgentTest, APlantedLedgerEndsNoProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the local user";
  const uid_t kLocalUser = base::testing::OtherUserId();
  const std::string not_ours =
      fmt::format("is owned by uid {}, not by the agent's uid 0", kLocalUser);
  struct Case {
    std::string name;
    uid_t file_owner;
    mode_t file_mode;
    // The data directory made by the local user before the agent first ran.
    bool users_directory;
    // A link at the ledger's name to a ledger that is root's alone.
    bool linked;
    bool ended;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"the agent's own ledger", 0, 0600, false, false, true, ""},
      {"another user's", kLocalUser, 0600, false, false, false, not_ours},
      {"writable by others", 0, 0602, false, false, false,
       "can be written by users other than its owner (mode 0602)"},
      {"writable by its group", 0, 0620, false, false, false,
       "can be written by users other than its owner (mode 0620)"},
      {"a link", 0, 0600, false, true, false, "is a symbolic link"},
      {"in another user's directory", kLocalUser, 0600, true, false, false, not_ours},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A process of root's in a process group of its own, which no agent started.
    process::testing::StandingGroup bystander("echo ready; exec sleep 600");
    const std::string ledger_text = LedgerText(bystander);
    ASSERT_FALSE(ledger_text.empty());
    PluginAgent agent;
    agent.InstallTestPlugin("marker", RegisterAndReady("marker"));
    agent.Configure({"marker"});
    const std::string data = agent.dir().File("data");
    std::filesystem::create_directories(data);
    if (c.users_directory) {
      ASSERT_EQ(::chown(data.c_str(), kLocalUser, kLocalUser), 0);
    }
    const std::string ledger = data + "/plugin-process-groups";
    const std::string written = agent.dir().Write(
        c.linked ? "elsewhere/ledger" : "data/plugin-process-groups", ledger_text, c.file_mode);
    ASSERT_EQ(::chown(written.c_str(), c.file_owner, c.file_owner), 0);
    if (c.linked) {
      ASSERT_EQ(::symlink(written.c_str(), ledger.c_str()), 0);
    }

    AgentProcess run = agent.Serve();
    ASSERT_TRUE(run.WaitForErr(Registered("marker"), kStartUp)) << run.Err();
    EXPECT_EQ(bystander.Alive(), !c.ended);
    StopsCleanlyOnSigterm(run);
    const std::string& log = run.Err();
    if (c.ended) {
      EXPECT_NE(FindRecord(log, {"[INFO] plugins of an earlier agent run ended", "terminated=1"}),
                std::string::npos)
          << log;
      continue;
    }
    EXPECT_EQ(log.find("plugins of an earlier agent run ended"), std::string::npos) << log;
    EXPECT_NE(FindRecord(log, {"[WARN] plugin process group ledger ignored",
                               "reason=\"the ledger is not the agent's own:", c.refusal}),
              std::string::npos)
        << log;
    EXPECT_EQ(c.users_directory,
              FindRecord(log, {"[WARN] data directory open to other users",
                               fmt::format("owned by uid {}", kLocalUser)}) != std::string::npos)
        << log;
    // The agent's own list took the place of what it ignored.
    struct stat info {};
    ASSERT_EQ(::lstat(ledger.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_THAT(agent.dir().Read("data/plugin-process-groups"),
                ::testing::Not(::testing::HasSubstr("victim.AAAAAAAA")));
    // What it ignored is kept, as it was, under a name of its own that the WARN gives.
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("plugin-process-groups.refused-")) aside.push_back(name);
    }
    ASSERT_THAT(aside, SizeIs(1));
    const std::string kept = data + "/" + aside[0];
    ASSERT_EQ(::lstat(kept.c_str(), &info), 0);
    EXPECT_EQ(S_ISLNK(info.st_mode), c.linked);
    EXPECT_EQ(info.st_uid, c.linked ? 0u : c.file_owner);
    EXPECT_EQ(agent.dir().Read("data/" + aside[0]), ledger_text);
    EXPECT_NE(FindRecord(log, {"[WARN] plugin process group ledger ignored", "moved_to=" + kept}),
              std::string::npos)
        << log;
  }
}

// A local user who can write the directory that holds the data directory swaps it, while the
// agent runs, for a link to a directory of root's: the agent's next write of its ledger goes
// nowhere through the link, and says why.
TEST(ProcessGroupAgentTest, ALinkPlantedOnTheWayToTheDataDirectoryTakesNoWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the local user";
  const uid_t kLocalUser = base::testing::OtherUserId();
  PluginAgent agent;
  const std::string shared = agent.dir().File("shared");
  const std::string chosen = agent.dir().File("chosen");
  for (const std::string& dir : {shared, chosen})
    ASSERT_TRUE(std::filesystem::create_directories(dir));
  ASSERT_EQ(::chown(shared.c_str(), kLocalUser, kLocalUser), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(chosen.c_str(), 0700), 0);
  const std::string trigger = agent.dir().File("marker-may-exit");
  agent.InstallTestPlugin("marker", "register name=marker policy=never\nready\nawait-file path=" +
                                        trigger + "\nexit status=0\n");
  agent.Configure({"marker"});
  agent.dir().Write("etc/belmoric.conf", "agent.plugin_dir = " + agent.dir().File("plugins") +
                                             "\ndatabase.db_file_path = " + shared +
                                             "/data/db\nagent.log_file_path = " + agent.LogDir() +
                                             "/agent.log\n");
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("marker"), kStartUp)) << run.Err();
  ASSERT_TRUE(std::filesystem::exists(shared + "/data/plugin-process-groups")) << run.Err();

  std::filesystem::rename(shared + "/data", shared + "/moved");
  ASSERT_EQ(::symlink(chosen.c_str(), (shared + "/data").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/data").c_str(), kLocalUser, kLocalUser), 0);
  agent.dir().Write("marker-may-exit", "");
  ASSERT_TRUE(run.WaitForErr("ledger write failure details", kStartUp)) << run.Err();
  StopsCleanlyOnSigterm(run);
  const std::string& log = run.Err();

  EXPECT_TRUE(std::filesystem::is_empty(chosen)) << "nothing written through the link";
  EXPECT_NE(FindRecord(log, {"[WARN] plugin process group ledger not written"}), std::string::npos)
      << log;
  EXPECT_NE(FindRecord(log, {"[DEBUG] ledger write failure details",
                             shared + "/data is a symbolic link in a directory that other users "
                                      "can change"}),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
