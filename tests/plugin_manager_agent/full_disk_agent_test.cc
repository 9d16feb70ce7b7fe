// The real program on small file systems of its own: a rollback on a plugin store that the failed
// version filled, and a data or plugin directory that is full or read-only when the agent starts.
#include <fstream>

#include "tests/plugin_manager_agent/reconcile_agent_fixture.h"
#include "tests/plugin_manager_agent/small_file_system.h"
#include "tests/plugin_runtime/agent_steps.h"

namespace belmoric::tests::plugin_manager_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin_runtime::FindRecord;

constexpr std::string_view kPassSettings =
    "agent.plugin_upgrade_before_start = skip\n"
    "agent.plugin_check_interval = 2s\n"
    "agent.plugin_upgrade_after_start = skip\n";

// Its first start fills the file system of the plugin store and ends before it registers; later
// starts run as App(version) does.
fixtures::PluginSpec FillsTheStoreOnce(const std::string& version) {
  const std::string runs = App(version).script;
  return {.name = "app",
          .version = version,
          .script =
              "#!/bin/bash\n"
              "if [ ! -e \"${0%/*}/filled\" ]; then\n"
              "  touch \"${0%/*}/filled\"\n"
              "  cat /dev/zero > \"${0%/*}/../../filler\" 2>/dev/null\n"
              "  exit 3\n"
              "fi\n" +
              runs.substr(runs.find('\n') + 1)};
}

class FullDiskAgentTest : public ReconcileAgentFixture {
 protected:
  void SetUp() override {
    if (!SmallMountsPossible(setup_.agent().dir().path())) {
      GTEST_SKIP() << "no mount namespace for a small file system here";
    }
  }

  AgentProcess ServeOn(const std::vector<SmallMount>& mounts) const {
    return setup_.Serve(SmallMountLauncher(mounts, setup_.agent().dir().path()));
  }

  fs::path DataDir() const { return setup_.agent().dir().path() / "data"; }
};

TEST_F(FullDiskAgentTest, ARollbackOnAFullStorePutsThePointerBackOnTheVersionThatRuns) {
  setup_.repo().Build({App("1.0")});
  InstallOnce({"app"});
  // Installed while there was room; the pass finds it complete and downloads nothing.
  setup_.InstallVersion("app", "1.1", true, FillsTheStoreOnce("1.1").script);
  setup_.Configure({"app"}, std::string(kPassSettings));
  AgentProcess run = ServeOn({{.dir = setup_.Store(), .size = "1m"}});
  ASSERT_TRUE(run.WaitForErr("autostart complete", kReconcileStartUp)) << run.Err();
  const fs::path store = SeenBy(run, setup_.Store());
  const pid_t first = PidIn(store, "app", "1.0");
  ASSERT_TRUE(Alive(first)) << run.Err();

  setup_.repo().Build({App("1.0"), FillsTheStoreOnce("1.1")});
  ASSERT_TRUE(run.WaitForErr("start failed, rolled back: ", kReconcileStartUp)) << run.Err();
  ASSERT_TRUE(fs::exists(store / "filler")) << "the store is still full";
  auto active = shared::ReadVersionPointer((store / "app").string(), shared::kActiveVersionFile);
  EXPECT_EQ(active.value_or("<none>"), "1.0") << run.Err();
  EXPECT_EQ(FindRecord(run.Err(), {"failed to restore active version pointer"}), std::string::npos)
      << run.Err();
  EXPECT_FALSE(fs::exists(store / "app" / "active.version.tmp"));
  const pid_t rolled_back = PidIn(store, "app", "1.0");
  EXPECT_NE(rolled_back, first);
  EXPECT_TRUE(Alive(rolled_back)) << run.Err();

  // Room again: a later pass upgrades, and 1.1 now runs.
  ASSERT_NO_FATAL_FAILURE(UpgradeOnceThereIsRoom(run, store, rolled_back));
  StopsCleanlyOnSigterm(run);
}

TEST_F(FullDiskAgentTest, AFullDataDirectoryLetsTheAgentRunItsPluginsAndSaysWhatItCannotWrite) {
  setup_.repo().Build({App("1.0")});
  InstallOnce({"app"});
  setup_.Configure({"app"}, std::string(kPassSettings));
  // Without the lock file of the run before: the agent makes it, and has no room for its pid.
  AgentProcess run = ServeOn({{.dir = DataDir(), .size = "64k", .seeded = false, .full = true}});
  ASSERT_TRUE(run.WaitForErr("autostart complete", kReconcileStartUp)) << run.Err();
  EXPECT_TRUE(Alive(PidOf("app", "1.0"))) << run.Err();
  const std::string lock = (DataDir() / "belmoric-agent.lock").string();
  EXPECT_EQ(RecordsHolding(run.Err(), "another agent"), 0) << run.Err();
  EXPECT_EQ(RecordsHolding(run.Err(), "[WARN] agent lock file not written"), 1) << run.Err();
  EXPECT_NE(FindRecord(run.Err(),
                       {"[WARN] agent lock file not written", lock, "no space left on device"}),
            std::string::npos)
      << run.Err();
  // The other file the agent keeps there, the record of its plugins' process groups.
  EXPECT_EQ(RecordsHolding(run.Err(), "[WARN] plugin process group ledger not written"), 1)
      << run.Err();
  StopsCleanlyOnSigterm(run);
}

TEST_F(FullDiskAgentTest, AReadOnlyPluginDirectoryStopsStartUpNamingItsCause) {
  setup_.repo().Build({App("1.0")});
  InstallOnce({"app"});
  AgentProcess run = ServeOn({{.dir = setup_.Store(), .size = "1m", .read_only = true}});
  ASSERT_EQ(run.WaitForExit(kReconcileStartUp), 1) << run.Err();
  const std::string lock = (setup_.Store() / "belmoric-agent.lock").string();
  EXPECT_EQ(RecordsHolding(run.Err(), "another agent"), 0) << run.Err();
  EXPECT_NE(FindRecord(run.Err(), {"[ERROR]", lock, "read-only file system"}), std::string::npos)
      << run.Err();
  EXPECT_NE(run.Err().find("Error: "), std::string::npos) << run.Err();
  EXPECT_EQ(FindRecord(run.Err(), {"agent-core:plugin-manager"}), std::string::npos)
      << "no module may start";
}

}  // namespace
}  // namespace belmoric::tests::plugin_manager_agent
