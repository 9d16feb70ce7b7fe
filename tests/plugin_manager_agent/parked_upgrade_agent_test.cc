// A parked upgrade inside the real program when the plugin or the agent goes away before its
// deferral ends: the agent stopped and the catalog signed again without the target, and the
// running version crashing while its dependent is still busy. What "active.version" names must
// then be a version that ran, and the target must start only once nothing blocks it.
#include <signal.h>

#include <fstream>

#include "tests/plugin_manager_agent/reconcile_agent_fixture.h"
#include "tests/plugin_runtime/agent_steps.h"

namespace belmoric::tests::plugin_manager_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin_runtime::FindRecord;

// Passes 2 s apart, a busy job's stop grace short enough for the agent to stop within the test's
// bounds while ui is still busy, and a crashed plugin restarted after a second.
std::string ParkingSettings(std::string_view before_start) {
  return "agent.plugin_upgrade_before_start = " + std::string(before_start) +
         "\n"
         "agent.plugin_check_interval = 2s\n"
         "agent.plugin_upgrade_after_start = skip\n"
         "agent.plugins.restart_delay_seconds = 1\n"
         "plugin_lifecycle.job.stop_grace_seconds = 1\n";
}

class ParkedUpgradeAgentTest : public ReconcileAgentFixture {
 protected:
  // Never created unless a test releases ui: it stays busy.
  const fs::path idle_ = setup_.Store() / "ui" / "1.0" / "idle";

  // Runs the agent with the index refused until ParkUpgrade serves it once ui has reported its
  // busy job, so that the first pass that reads the catalog finds the upgrade blocked. A refused
  // index ends a pass before it examines anything, also before it drops the parked upgrades of an
  // earlier run.
  AgentProcess ServeWithTheIndexRefused() {
    setup_.server().SetRule(kIndex, {{"status", 500}});
    return setup_.Serve();
  }

  // app 1.0 and a busy ui installed in a first run, 1.1 served as the latest, and `run` from
  // ServeWithTheIndexRefused: serves the index once ui is busy and sees the upgrade to 1.1 parked
  // behind ui; returns the process of app 1.0 in that run.
  pid_t ParkUpgrade(AgentProcess& run) {
    AwaitUiBusy(run);
    setup_.server().ClearRules();
    EXPECT_TRUE(run.WaitForErr("plugin restart deferred by busy workload", kReconcileStartUp))
        << run.Err();
    const pid_t running = PidOf("app", "1.0");
    EXPECT_TRUE(Alive(running));
    EXPECT_EQ(PidOf("app", "1.1"), -1);
    return running;
  }

  // ui reports idle: the parked upgrade goes, `running` ends and 1.1 runs.
  void ReleaseUiAndSeeTheUpgrade(AgentProcess& run, pid_t running) {
    std::ofstream(idle_.string()).flush();
    ASSERT_TRUE(run.WaitForErr("plugin upgraded", kReconcileStartUp)) << run.Err();
    EXPECT_TRUE(Ends(running, 20s));
    EXPECT_TRUE(Alive(PidOf("app", "1.1")));
    EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.1");
    EXPECT_EQ(Pointer(shared::kPreviousVersionFile), "1.0");
  }

  // A run that parks the upgrade to 1.1 behind the busy ui and is stopped: the check before the
  // start would install 1.1 before anything runs, so only a pass parks it. Returns the deadline
  // the run logged for the parked upgrade.
  std::string ParkAndStop() {
    InstallThenServeNewApp({BusyUi(idle_)}, {"app", "ui"});
    setup_.Configure({"app", "ui"}, ParkingSettings("skip"));
    AgentProcess parked = ServeWithTheIndexRefused();
    ParkUpgrade(parked);
    StopsCleanlyOnSigterm(parked);
    return AttrOfFirst(parked.Err(), "plugin restart deferred by busy workload", "deadline");
  }
};

class WithdrawnWhileStoppedTest : public ParkedUpgradeAgentTest,
                                  public ::testing::WithParamInterface<std::string_view> {};

TEST_P(WithdrawnWhileStoppedTest, TheNextRunStartsTheVersionThatRanAndNeverTheWithdrawnTarget) {
  ParkAndStop();
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.0") << "what ran when the agent stopped";

  // Withdrawn for a defect while the agent was stopped.
  setup_.repo().Build({App("1.0"), BusyUi(idle_)});
  setup_.Configure({"app", "ui"}, ParkingSettings(GetParam()));
  AgentProcess run = setup_.Serve();
  ASSERT_TRUE(run.WaitForErr("autostart complete", kReconcileStartUp)) << run.Err();
  AwaitPasses(run, 2);
  EXPECT_EQ(PidOf("app", "1.1"), -1) << "the withdrawn version never ran\n" << run.Err();
  EXPECT_TRUE(Alive(PidOf("app", "1.0"))) << run.Err();
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(RecordsHolding(run.Err(), "installed version ahead of catalog"), 0) << run.Err();
  EXPECT_EQ(RecordsHolding(run.Err(), "plugin restart deferred by busy workload"), 0);
  EXPECT_FALSE(fs::exists(setup_.Store() / "app" / "parked-upgrade.json"));
  StopsCleanlyOnSigterm(run);
}

INSTANTIATE_TEST_SUITE_P(BeforeStart, WithdrawnWhileStoppedTest,
                         ::testing::Values("upgrade", "skip"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(ParkedUpgradeAgentTest, AParkedUpgradeStillOfferedIsParkedAgainAfterARestart) {
  const std::string deadline = ParkAndStop();
  ASSERT_FALSE(deadline.empty());
  ASSERT_NE(deadline, "uncapped") << "a job's cap counts from its first block";
  ASSERT_TRUE(fs::exists(setup_.Store() / "app" / "parked-upgrade.json"));

  // ui is busy again in the next run: the upgrade waits again, on the record the first run left,
  // with the deadline counted from the first run's block, and goes once ui is idle.
  AgentProcess run = ServeWithTheIndexRefused();
  const pid_t running = ParkUpgrade(run);
  EXPECT_EQ(AttrOfFirst(run.Err(), "plugin restart deferred by busy workload", "deadline"),
            deadline)
      << run.Err();
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.0");
  ReleaseUiAndSeeTheUpgrade(run, running);
  // Dropped once the target runs, just after the upgrade is logged.
  EXPECT_TRUE(
      run.CollectUntil([&] { return !fs::exists(setup_.Store() / "app" / "parked-upgrade.json"); },
                       kReconcileStartUp));
  StopsCleanlyOnSigterm(run);
}

TEST_F(ParkedUpgradeAgentTest, ACrashWhileTheUpgradeIsParkedRestartsTheRunningVersion) {
  InstallThenServeNewApp({BusyUi(idle_)}, {"app", "ui"});
  setup_.Configure({"app", "ui"}, ParkingSettings("skip"));
  AgentProcess run = ServeWithTheIndexRefused();
  const pid_t crashed = ParkUpgrade(run);

  ASSERT_EQ(::kill(crashed, SIGKILL), 0);
  ASSERT_TRUE(run.CollectUntil(
      [&] {
        const pid_t now = PidOf("app", "1.0");
        return PidOf("app", "1.1") != -1 || (now != crashed && Alive(now));
      },
      kReconcileStartUp))
      << run.Err();
  EXPECT_EQ(PidOf("app", "1.1"), -1) << "ui is still busy\n" << run.Err();
  // Passes and sweeps after the restart leave it as it is while ui is busy.
  AwaitPasses(run, 2);
  const pid_t restarted = PidOf("app", "1.0");
  EXPECT_NE(restarted, crashed);
  EXPECT_TRUE(Alive(restarted));
  EXPECT_EQ(PidOf("app", "1.1"), -1) << run.Err();
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.0");

  ReleaseUiAndSeeTheUpgrade(run, restarted);
  StopsCleanlyOnSigterm(run);
}

}  // namespace
}  // namespace belmoric::tests::plugin_manager_agent
