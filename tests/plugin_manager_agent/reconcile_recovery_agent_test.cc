// Reconcile passes inside the real program when something goes wrong around them: a parked target
// that the signed catalog withdraws, a plugin store whose file system is full, a package that
// can never be installed, and a stop that arrives while a pass downloads.
#include <fstream>
#include <regex>

#include "tests/plugin_manager_agent/reconcile_agent_fixture.h"
#include "tests/plugin_manager_agent/small_file_system.h"
#include "tests/plugin_runtime/agent_steps.h"

namespace belmoric::tests::plugin_manager_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin_runtime::FindRecord;

constexpr auto kStartUp = kReconcileStartUp;

// The part of `log` after its first `offset` bytes.
std::string After(const std::string& log, std::size_t offset) {
  return offset < log.size() ? log.substr(offset) : "";
}

// Registers, says it is ready and ends: it does not run between passes, so each pass finds it
// missing and starts it again.
fixtures::PluginSpec ShortLivedApp(const std::string& version) {
  return {.name = "app",
          .version = version,
          .script = PidEntrypoint("register name=app version=" + version +
                                  " policy=never\nready\nexit status=0\n")};
}

class ReconcileRecoveryAgentTest : public ReconcileAgentFixture {
 protected:
  // The path the repository serves a package of app under.
  static std::string PackagePath(const std::string& version) {
    return "/plugins/app/app-" + version + "-linux_amd64.bpkg";
  }

  // Replaces the package of app `version` with bytes that no extractor takes and signs the index
  // again with their digest, so the download succeeds and every extraction fails.
  void BreakPackage(const std::string& version) const {
    const fs::path package = setup_.repo().package("app", version);
    const std::string old_digest = Sha256Hex(ReadFile(package));
    const std::string garbage = "not a bpkg archive\n";
    std::ofstream(package, std::ios::binary | std::ios::trunc) << garbage;
    const std::string index = ReadFile(setup_.repo().index());
    std::ofstream(setup_.repo().index(), std::ios::trunc)
        << std::regex_replace(index, std::regex(old_digest), Sha256Hex(garbage));
    setup_.repo().Sign();
  }
};

TEST_F(ReconcileRecoveryAgentTest, AParkedTargetTheCatalogWithdrawsIsDroppedAndNeverStarted) {
  const fs::path idle = setup_.Store() / "ui" / "1.0" / "idle";
  InstallThenServeNewApp({BusyUi(idle)}, {"app", "ui"});
  setup_.Configure({"app", "ui"},
                   "agent.plugin_upgrade_before_start = skip\n"
                   "agent.plugin_check_interval = 2s\n"
                   "agent.plugin_upgrade_after_start = skip\n");
  AgentProcess run = setup_.Serve();
  ASSERT_TRUE(run.WaitForErr("plugin restart deferred by busy workload", kStartUp)) << run.Err();
  const pid_t running = PidOf("app", "1.0");
  ASSERT_TRUE(Alive(running));
  ASSERT_EQ(Pointer(shared::kActiveVersionFile), "1.0") << "what runs while it is parked";
  ASSERT_TRUE(fs::exists(setup_.Store() / "app" / "parked-upgrade.json"));

  // Withdrawn for a defect: the catalog is signed again without 1.1.
  setup_.repo().Build({App("1.0"), BusyUi(idle)});
  const std::size_t withdrawn = run.Err().size();
  AwaitPasses(run, 2);
  std::string log = After(run.Err(), withdrawn);
  EXPECT_EQ(RecordsHolding(log, "[INFO] parked upgrade dropped"), 1) << log;
  EXPECT_NE(FindRecord(log, {"parked upgrade dropped", "plugin=app", "target_version=1.1",
                             "running_version=1.0"}),
            std::string::npos)
      << log;
  EXPECT_EQ(RecordsHolding(log, "installed version ahead of catalog"), 0) << "1.0 runs";
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.0");
  EXPECT_FALSE(fs::exists(setup_.Store() / "app" / "parked-upgrade.json"));

  // Once nothing blocks any more, nothing is carried out: the idle report and the passes after it
  // leave the running version alone.
  std::ofstream(idle.string()).flush();
  ASSERT_TRUE(run.WaitForErr("busy=false", kStartUp)) << run.Err();
  AwaitPasses(run, 2);
  log = After(run.Err(), withdrawn);
  EXPECT_EQ(RecordsHolding(log, "stopping plugin plugin=app"), 0) << log;
  EXPECT_EQ(RecordsHolding(log, "plugin upgraded"), 0);
  EXPECT_EQ(PidOf("app", "1.1"), -1) << "the withdrawn version never ran";
  EXPECT_EQ(PidOf("app", "1.0"), running);
  EXPECT_TRUE(Alive(running));
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.0");
  StopsCleanlyOnSigterm(run);
}

// The plugin store on a small file system of its own, which the test fills.
class SmallStoreTest : public ReconcileRecoveryAgentTest {
 protected:
  void SetUp() override {
    if (!SmallMountsPossible(setup_.agent().dir().path())) {
      GTEST_SKIP() << "no mount namespace for a small file system here";
    }
  }

  // Serves with the store on a tmpfs of `size` holding what the store holds now.
  AgentProcess ServeOnSmallStore(const std::string& size) {
    return setup_.Serve(
        SmallMountLauncher({{.dir = setup_.Store(), .size = size}}, setup_.agent().dir().path()));
  }

  // The store as the agent sees it.
  fs::path StoreOf(const AgentProcess& run) const { return SeenBy(run, setup_.Store()); }
};

TEST_F(SmallStoreTest, AFullStoreLeavesTheRunningVersionAloneUntilThePointerCanBeWritten) {
  setup_.repo().Build({App("1.0")});
  InstallOnce({"app"});
  // 1.1 downloaded while there was room, before the disk filled.
  setup_.InstallVersion("app", "1.1", true, App("1.1").script);
  setup_.Configure({"app"},
                   "agent.plugin_upgrade_before_start = skip\n"
                   "agent.plugin_check_interval = 2s\n"
                   "agent.plugin_upgrade_after_start = skip\n");
  AgentProcess run = ServeOnSmallStore("1m");
  ASSERT_TRUE(run.WaitForErr("autostart complete", kStartUp)) << run.Err();
  const fs::path store = StoreOf(run);
  const pid_t running = PidIn(store, "app", "1.0");
  ASSERT_TRUE(Alive(running)) << run.Err();

  FillUp(store / "filler");
  setup_.repo().Build({App("1.0"), App("1.1")});
  const std::size_t full = run.Err().size();
  AwaitPasses(run, 3);
  std::string log = After(run.Err(), full);
  EXPECT_EQ(RecordsHolding(log, "stopping plugin plugin=app"), 0) << log;
  EXPECT_EQ(RecordsHolding(log, "no space left on device"), 1) << "the cause, once: " << log;
  EXPECT_NE(FindRecord(log, {"plugin upgrade postponed", "plugin=app", "target_version=1.1",
                             "no space left on device"}),
            std::string::npos)
      << log;
  EXPECT_EQ(PidIn(store, "app", "1.0"), running);
  EXPECT_TRUE(Alive(running));
  EXPECT_FALSE(fs::exists(store / "app" / "active.version.tmp"));
  auto active = shared::ReadVersionPointer((store / "app").string(), shared::kActiveVersionFile);
  EXPECT_EQ(active.value_or("<none>"), "1.0");

  // Room again: the next pass upgrades.
  ASSERT_NO_FATAL_FAILURE(UpgradeOnceThereIsRoom(run, store, running));
  StopsCleanlyOnSigterm(run);
}

TEST_F(ReconcileRecoveryAgentTest, APackageThatCannotBeInstalledIsTriedAgainOnlyAfterABackOff) {
  setup_.repo().Build({App("1.0")});
  BreakPackage("1.0");
  setup_.Configure({"app"},
                   "agent.plugin_upgrade_before_start = skip\n"
                   "agent.plugin_check_interval = 1s\n"
                   "agent.plugin_upgrade_after_start = skip\n");
  AgentProcess run = setup_.Serve();
  const std::string package = PackagePath("1.0");
  ASSERT_TRUE(setup_.server().WaitForRequests(package, 1)) << run.Err();
  // Twelve passes: a back-off doubling from the 1 s interval allows at most five attempts in
  // their time (after about 1, 2, 4 and 8 s), a download every pass would make twelve.
  AwaitPasses(run, 12);
  const int downloads = setup_.server().Requests(package);
  RecordProperty("downloads_in_twelve_passes", downloads);
  EXPECT_GE(downloads, 2) << "tried again";
  EXPECT_LE(downloads, 6) << run.Err();

  const std::string& log = run.Err();
  const std::size_t rejected = FindRecord(log, {"[WARN] plugin autostart roster rejected"});
  ASSERT_NE(rejected, std::string::npos) << log;
  const std::string line = log.substr(rejected, log.find('\n', rejected) - rejected);
  EXPECT_NE(line.find("extract plugin package"), std::string::npos) << line;
  EXPECT_EQ(line.find("invalid lifecycle metadata"), std::string::npos) << line;
  EXPECT_NE(FindRecord(log, {"plugin install retry scheduled", "plugin=app", "version=1.0",
                             "extract plugin package"}),
            std::string::npos)
      << log;

  // A package with another digest is tried at the next pass, whatever the back-off.
  setup_.repo().Build({App("1.0")});
  ASSERT_TRUE(run.WaitForErr("missing plugins started", kStartUp)) << run.Err();
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.0");
  EXPECT_TRUE(Alive(PidOf("app", "1.0")));
  StopsCleanlyOnSigterm(run);
}

TEST_F(ReconcileRecoveryAgentTest, AStopDuringADownloadEndsThePassWithoutAnyFurtherStep) {
  setup_.repo().Build({ShortLivedApp("1.0")});
  InstallOnce({"app"});
  setup_.server().SetRule(PackagePath("1.1"), {{"withhold", true}});
  setup_.Configure({"app"},
                   "agent.plugin_upgrade_before_start = skip\n"
                   "agent.plugin_check_interval = 2s\n"
                   "agent.plugin_upgrade_after_start = skip\n");
  AgentProcess run = setup_.Serve();
  // The upgrade appears only once autostart is complete: a pass and autostart exclude each other,
  // and a pass that came first on a loaded machine would hold autostart back through all its
  // download attempts, so that the stop came only after the pass had ended.
  ASSERT_TRUE(run.WaitForErr("autostart complete", kStartUp)) << run.Err();
  setup_.repo().Build({ShortLivedApp("1.0"), ShortLivedApp("1.1")});
  ASSERT_TRUE(setup_.server().WaitForRequests(PackagePath("1.1"), 1)) << run.Err();
  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  const std::size_t stopping = run.Err().size();
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(kReconcileShutdown), 0) << run.Err();
  const std::string log = After(run.Err(), stopping);
  ASSERT_NE(FindRecord(log, {"plugin manager stopped"}), std::string::npos) << log;
  EXPECT_EQ(RecordsHolding(log, "starting missing autostart plugins"), 0) << log;
  EXPECT_EQ(RecordsHolding(log, "plugin fallback start initiated"), 0) << log;
  EXPECT_EQ(RecordsHolding(log, "[ERROR]"), 0) << log;
  EXPECT_EQ(setup_.server().Requests(PackagePath("1.1")), 1) << "no further attempt\n" << run.Err();
}

}  // namespace
}  // namespace belmoric::tests::plugin_manager_agent
