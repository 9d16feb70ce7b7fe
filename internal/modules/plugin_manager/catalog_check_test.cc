/*
 * Runs the catalog check of a reconcile pass over a signed test repository and a recording
 * runtime. Each test starts with app, ui and conv installed and running at 1.0, while the catalog
 * offers app 1.1 and an on-demand conv 2.0, so one pass meets an upgrade, an unchanged plugin and
 * a conversion. The tests set workloads or block a write, run one or more passes, and then read
 * version pointers, runtime requests and log records.
 */
#include "internal/modules/plugin_manager/catalog_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/logging/testing/attr_text.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_manager/testing/reconcile_check.h"
#include "internal/modules/plugin_manager/testing/recording_runtime.h"

namespace belmoric::plugin_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The catalog check of a reconcile pass (with deferrals) over the signed test repository, with a
// recording runtime in which the installed versions run.
class CatalogCheckRunningTest : public ::testing::Test {
 protected:
  // Built once for the suite. That ui requires app makes it a dependent to be weighed when app is
  // upgraded, and conv changes its start mode between its two versions.
  static void SetUpTestSuite() {
    env_ = new testing::RepoEnvironment(
        {{.name = "app", .version = "1.0"},
         {.name = "app", .version = "1.1"},
         {.name = "ui", .version = "1.0", .requires_ = {"app"}},
         {.name = "conv", .version = "1.0"},
         {.name = "conv", .version = "2.0", .start_mode = "on-demand"}});
  }
  static void TearDownTestSuite() { delete env_; }

  void SetUp() override {
    for (const char* name : {"app", "ui", "conv"}) {
      // A fatal assertion inside the helper would only leave the helper; the wrapper ends the
      // set-up as well.
      ASSERT_NO_FATAL_FAILURE(manager_.Install(name, "1.0"));
      runtime_.Run(name, "1.0");
    }
  }
  void TearDown() override { EXPECT_TRUE(bus_->Close()); }

  base::Result<> Check() { return manager_.Check({"app", "ui", "conv"}); }
  std::string Pointer(const std::string& name, std::string_view pointer) const {
    return manager_.Pointer(name, pointer);
  }
  bool Logged(std::string_view message) const { return manager_.records->Has(message); }

  static testing::RepoEnvironment* env_;
  base::testing::TempDir store_;
  // Declared before the runtime and the manager, which are built from it; the store must likewise
  // precede the manager, and the manager the reference into it.
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  testing::RecordingRuntime runtime_{*bus_};
  const testing::ReconcileCheck manager_{*env_, bus_, store_.path().string()};
  UpgradeDeferrals& deferrals_ = *manager_.deferrals;
};

testing::RepoEnvironment* CatalogCheckRunningTest::env_ = nullptr;

TEST_F(CatalogCheckRunningTest, ARunningPluginIsUpgradedAndAnOnDemandOneConverted) {
  auto checked = Check();
  ASSERT_TRUE(checked) << "a listed plugin turned on-demand is converted, not refused: "
                       << checked.error().Message();
  auto noted = manager_.records->RecordsOf("autostart plugin converts to on-demand");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(noted[0], "plugin"), "conv");
  EXPECT_EQ(logging::testing::AttrText(noted[0], "target_version"), "2.0");

  EXPECT_TRUE(Logged("plugin needs update and is running, using safe upgrade"));
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.1");
  EXPECT_EQ(Pointer("app", shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(Pointer("app", shared::kPreviousVersionFile), "1.0");

  EXPECT_EQ(runtime_.RunningVersion("conv"), std::nullopt) << "stopped, to start on demand";
  EXPECT_EQ(Pointer("conv", shared::kActiveVersionFile), "2.0");
  EXPECT_EQ(Pointer("conv", shared::kPreviousVersionFile), "1.0");
  EXPECT_TRUE(Logged("stopped delisted autostart plugin"));
  EXPECT_EQ(runtime_.RunningVersion("ui"), "1.0");
  EXPECT_FALSE(deferrals_.hasDeferrals());

  // The catalog still lists conv as on-demand, so this pass reaches the note again, but the pair
  // of conv and 2.0 is already in the set.
  ASSERT_TRUE(Check()) << "nor on any later pass";
  EXPECT_EQ(manager_.records->RecordsOf("autostart plugin converts to on-demand").size(), 1u)
      << "noted once";
  EXPECT_FALSE(Logged("failed to check plugin"));
}

TEST_F(CatalogCheckRunningTest, ABusyDependentParksTheUpgradeOfARunningPlugin) {
  // The busy ui holds back app, which it requires, while conv is held back by its own workload.
  runtime_.SetWorkload("ui", {.busy = true, .workload_class = "job"});
  runtime_.SetWorkload("conv", {.busy = true, .workload_class = "critical-job"});
  ASSERT_TRUE(Check());
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  EXPECT_EQ(Pointer("app", shared::kActiveVersionFile), "1.0") << "what runs while it is parked";
  EXPECT_EQ(runtime_.RunningVersion("conv"), "1.0");
  EXPECT_TRUE(Logged("resident plugin stop deferred by busy workload"));
  ASSERT_TRUE(deferrals_.deferralOf("app"));
  ASSERT_TRUE(deferrals_.deferralOf("conv"));
  // The parked change of conv is a removal from what runs, not an upgrade in place.
  EXPECT_TRUE(deferrals_.deferralOf("conv")->RemovalRequested);
  EXPECT_TRUE(runtime_.Requests("stop").empty());
}

TEST_F(CatalogCheckRunningTest, AnUpgradeWhosePointerCannotBeWrittenWaitsAndIsToldOnce) {
  // A directory where the new pointer's text would go: no write gets through, not even root's.
  const std::filesystem::path blocked = store_.path() / "app" / "active.version.tmp";
  std::filesystem::create_directories(blocked);
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(Check()) << "no failure of the check";
  }
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  // Looks at app alone, because conv is idle here and may be stopped for its conversion.
  for (const auto& stop : runtime_.Requests("stop")) {
    EXPECT_FALSE(stop.payload.starts_with("app.")) << "app was stopped";
  }
  EXPECT_EQ(Pointer("app", shared::kActiveVersionFile), "1.0");
  const auto told = manager_.records->RecordsOf("plugin upgrade postponed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, logging::kLevelWarn);
  EXPECT_EQ(logging::testing::AttrText(told[0], "plugin"), "app");
  EXPECT_EQ(logging::testing::AttrText(told[0], "target_version"), "1.1");
  EXPECT_THAT(logging::testing::AttrText(told[0], "error").value_or(""),
              HasSubstr("active version pointer not written: write temp active.version: "));
  // Three passes give one warning and two of these quieter records.
  EXPECT_EQ(manager_.records->RecordsOf("plugin upgrade still postponed").size(), 2u);
  EXPECT_FALSE(Logged("failed to check plugin"));

  std::filesystem::remove(blocked);
  // The postponement leaves nothing behind that would hold the upgrade back once the path is free.
  ASSERT_TRUE(Check());
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.1");
  EXPECT_EQ(Pointer("app", shared::kActiveVersionFile), "1.1");
}

}  // namespace
}  // namespace belmoric::plugin_manager
