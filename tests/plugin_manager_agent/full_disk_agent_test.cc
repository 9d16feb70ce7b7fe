// The real program on small file systems of its own: a data or plugin directory that is full or
// read-only when the agent starts.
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
