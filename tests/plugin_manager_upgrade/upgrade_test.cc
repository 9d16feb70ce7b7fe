/*
 * Drives plugin upgrades end to end: a catalog check replaces a running plugin, rolls back a
 * target that fails to start, or defers while a dependent is busy. The fixture starts a real
 * plugin runtime on a test bus, and the manager side installs from a repository shared by the
 * whole suite. Each test builds the catalog it needs, installs and starts old versions over the
 * bus, then runs a check. Results are read from the runtime's instance table and pending upgrades,
 * the version pointer files in the store, and captured log records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_manager/testing/reconcile_check.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"
#include "internal/modules/plugin_runtime/testing/runtime_internals.h"
#include "internal/modules/plugin_runtime/testing/runtime_testing.h"
#include "internal/rpc/rpc_manager.h"

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A packaged entrypoint that runs the test plugin with `steps`: it writes them where the test
// plugin looks for its script (beside the path it is started by) and starts it from there. "$d"
// in the steps is the version directory.
std::string TestPluginEntrypoint(const std::string& steps) {
  // The here-document delimiter is unquoted, so the shell expands "$d" inside the steps when the
  // entrypoint runs. The closing STEPS must stand on a line of its own, so `steps` has to end in a
  // newline. The final exec keeps the shell's pid, so the process the runtime started becomes the
  // test plugin itself.
  return "#!/bin/sh\nd=$(cd \"$(dirname \"$0\")\" && pwd)\ncat > \"$d/testplugin.script\" "
         "<<STEPS\n" +
         steps + "STEPS\nln -sf " TESTPLUGIN_PATH " \"$d/testplugin\"\nexec \"$d/testplugin\"\n";
}

std::string Registers(const std::string& name, const std::string& version) {
  return TestPluginEntrypoint("register name=" + name + " version=" + version + "\nready\n");
}

// "ui" requires the capability of "app"; it reports a busy job until the file "idle" appears in
// its version directory.
const std::string kBusyUntilIdleFile = TestPluginEntrypoint(
    "register name=ui version=1.0\nready\nworkload state=BUSY class=job detail=export\n"
    "await-file path=$d/idle timeout_ms=120000\nworkload state=IDLE\n");

// The versions on offer are the same for any argument; only the `latest` mark moves. "1.1" marks
// the version that registers and "1.2" the one that exits with status 3; any other value marks no
// version of app.
std::vector<fixtures::PluginSpec> Catalog(const std::string& latest_app) {
  return {{.name = "app", .version = "1.0", .script = Registers("app", "1.0")},
          {.name = "app",
           .version = "1.1",
           .script = Registers("app", "1.1"),
           .latest = latest_app == "1.1"},
          // Ends before it registers.
          {.name = "app",
           .version = "1.2",
           .script = "#!/bin/sh\nexit 3\n",
           .latest = latest_app == "1.2"},
          {.name = "ui", .version = "1.0", .requires_ = {"app"}, .script = kBusyUntilIdleFile}};
}

// The real plugin runtime on a real bus, the manager's catalog check of a reconcile pass, and the
// signed test repository they install from.
class RunningUpgradeProcessTest : public ::testing::Test {
 protected:
  // One repository serves all tests of the suite, so a catalog built by one test is still there
  // for the next. That is why each test starts by building its own.
  static void SetUpTestSuite() { env_ = new testing::RepoEnvironment(Catalog("1.1")); }
  static void TearDownTestSuite() { delete env_; }

  void SetUp() override {
    config_.Set("agent.plugin_dir", store_.path().string() + "\n");
    config_.Set("agent.heartbeat_interval_seconds", "0\n");
    config_.Set("agent.plugin_start_timeout_seconds", "20\n");
    auto started = runtime_->Start(base::Context::Background(), runtime_->Name(), bus_,
                                   std::make_shared<module::testing::FakeAgentConfig>(), rpc_);
    ASSERT_TRUE(started) << started.error().Message();
  }
  void TearDown() override {
    // The runtime was started on this bus, so it is stopped before the bus is closed.
    EXPECT_TRUE(runtime_->Stop());
    EXPECT_TRUE(bus_->Close());
  }

  // Installs `version` of `name` from the catalog and starts it as an autostart plugin would be.
  std::shared_ptr<plugin_runtime::PluginInstance> InstallAndRun(const std::string& name,
                                                                const std::string& version) {
    manager_.Install(name, version);
    // The plugin name travels as the payload and the version as metadata.
    core::RpcReply started = bus_->Request(std::string(core::kPluginControlExchange), "start",
                                           "plugin_manager", {{"version", version}}, name, 30s);
    // A fatal ASSERT cannot be used in a function that returns a value, so a refused start is only
    // recorded here and callers must check the returned pointer before using it.
    EXPECT_TRUE(started.ok()) << started.error->Message();
    return table_.isPluginRunning(name);
  }
  std::string Pointer(const std::string& name, std::string_view pointer) const {
    return manager_.Pointer(name, pointer);
  }
  // Waits up to 20 s for the process to exit, since its end may be seen only some time after the
  // replacement is running.
  static bool Reaped(const plugin_runtime::PluginInstance& instance) {
    return instance.processExited().WaitFor(20s);
  }

  static testing::RepoEnvironment* env_;
  module::testing::LogCapture runtime_logs_;
  base::testing::TempDir store_;
  // Members are initialized in declaration order: the bus comes before the config service, RPC
  // manager and manager check that take it, and the store before the manager check that takes its
  // path.
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  plugin_runtime::testing::FakeConfigService config_{bus_};
  std::shared_ptr<rpc::RpcManager> rpc_ = rpc::NewRpcManager(bus_);
  std::shared_ptr<plugin_runtime::PluginRuntime> runtime_ =
      plugin_runtime::NewPluginRuntimeModule();
  // Where the tests see what the runtime runs and what it holds deferred.
  const plugin_runtime::InstanceTable& table_ =
      plugin_runtime::testing::RuntimeInternals(*runtime_).table();
  const plugin_runtime::PendingUpgrades& pending_ =
      plugin_runtime::testing::RuntimeInternals(*runtime_).pending();

  // Dereferences `env_`, which is set by then because the suite's setup runs before the first
  // fixture is constructed.
  const testing::ReconcileCheck manager_{*env_, bus_, store_.path().string()};
};

testing::RepoEnvironment* RunningUpgradeProcessTest::env_ = nullptr;

TEST_F(RunningUpgradeProcessTest, ARunningPluginIsReplacedByTheCatalogVersion) {
  env_->repo().Build(Catalog("1.1"));
  // Holding the old instance lets the test watch its exit and compare identities after the table
  // has moved on to the new one.
  auto old = InstallAndRun("app", "1.0");
  ASSERT_TRUE(old);
  ASSERT_TRUE(manager_.Check({"app"}));
  EXPECT_TRUE(Reaped(*old));
  auto current = table_.isPluginRunning("app");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Version, "1.1");
  EXPECT_NE(current->InstanceID, old->InstanceID);
  EXPECT_EQ(Pointer("app", shared::kPreviousVersionFile), "1.0");
  EXPECT_EQ(Pointer("app", shared::kActiveVersionFile), "1.1");
  EXPECT_TRUE(manager_.records->Has("plugin upgraded"));
}

TEST_F(RunningUpgradeProcessTest, ATargetThatDiesBeforeRegisteringIsRolledBack) {
  env_->repo().Build(Catalog("1.2"));
  auto old = InstallAndRun("app", "1.0");
  ASSERT_TRUE(old);
  // 1.2 exits before it registers, so the check reports failure even though the rollback leaves a
  // working plugin.
  EXPECT_FALSE(manager_.Check({"app"}));
  EXPECT_TRUE(Reaped(*old));
  auto current = table_.isPluginRunning("app");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Version, "1.0");
  EXPECT_NE(current->InstanceID, old->InstanceID) << "a new 1.0 process";
  // After the rollback both pointers name 1.0; the failed 1.2 stays in neither.
  EXPECT_EQ(Pointer("app", shared::kPreviousVersionFile), "1.0");
  EXPECT_EQ(Pointer("app", shared::kActiveVersionFile), "1.0");
  auto failed = manager_.records->RecordsOf("failed to check plugin");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(logging::testing::AttrText(failed[0], "error").value_or(""),
              HasSubstr("start failed, rolled back: "));
}

TEST_F(RunningUpgradeProcessTest, ABusyDependentHoldsTheUpgradeUntilItReportsIdle) {
  env_->repo().Build(Catalog("1.1"));
  auto old = InstallAndRun("app", "1.0");
  ASSERT_TRUE(old);
  ASSERT_TRUE(InstallAndRun("ui", "1.0"));
  // The busy report arrives on its own time after the start. Without this wait the check could run
  // before the runtime knows of the job, and the upgrade would not be held.
  ASSERT_TRUE(runtime_logs_.WaitFor("plugin workload state reported", 20s));

  // A deferred upgrade counts as a successful check, so the lines below have to show that nothing
  // was replaced yet.
  ASSERT_TRUE(manager_.Check({"app", "ui"}));
  EXPECT_EQ(table_.isPluginRunning("app")->InstanceID, old->InstanceID);
  EXPECT_FALSE(old->processExited().IsClosed());
  EXPECT_EQ(Pointer("app", shared::kActiveVersionFile), "1.0") << "what runs while it is parked";
  auto pending = pending_.pendingUpgradeFor("app");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->target_version, "1.1");
  EXPECT_EQ(pending->reason, "upgrade");
  EXPECT_EQ(pending->blocking_plugin, "ui");
  EXPECT_EQ(pending->workload_class, "job");
  EXPECT_EQ(pending->detail, "export");
  EXPECT_GT(pending->deadline_unix, 0);

  // Subscribed before the file is created; otherwise the idle event could pass before anyone
  // listens.
  auto idle_events = bus_->Subscribe(std::string(core::kPluginEventExchange), {"workload.idle."});
  ASSERT_TRUE(idle_events);
  // Opening the stream creates the empty file, in the directory that "$d" names in ui's script,
  // and so ends its await-file step.
  std::ofstream((store_.path() / "ui" / "1.0" / "idle").string()).flush();
  ASSERT_TRUE(module::testing::NextFrame(**idle_events, 20s));

  // The check is not repeated: the sweep alone has to carry out the parked upgrade, now that ui
  // has reported idle.
  manager_.deferrals->sweepDeferrals({"app", "ui"});
  EXPECT_TRUE(Reaped(*old));
  auto current = table_.isPluginRunning("app");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Version, "1.1");
  EXPECT_EQ(Pointer("app", shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(Pointer("app", shared::kPreviousVersionFile), "1.0");
  // The deferral is held in two places, the runtime's pending upgrades and the manager's
  // deferrals, and both must be cleared.
  EXPECT_FALSE(pending_.pendingUpgradeFor("app"));
  EXPECT_FALSE(manager_.deferrals->hasDeferrals());
}

}  // namespace
}  // namespace belmoric::plugin_manager
