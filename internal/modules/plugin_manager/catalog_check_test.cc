#include "internal/modules/plugin_manager/catalog_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_manager/deferrals.h"
#include "internal/modules/plugin_manager/testing/recording_runtime.h"
#include "internal/modules/plugin_manager/testing/repo_environment.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The catalog check of a reconcile pass (with deferrals) over the signed test repository, with a
// recording runtime in which the installed versions run.
class CatalogCheckRunningTest : public ::testing::Test {
 protected:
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
    auto catalog = repository_->fetchVerifiedRepoIndex(base::Context::Background());
    ASSERT_TRUE(catalog) << catalog.error().Message();
    for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
             {"app", "1.0"}, {"ui", "1.0"}, {"conv", "1.0"}}) {
      const auto& entry =
          catalog->Plugins.at(name).Platforms.at("linux_amd64").Versions.at(version);
      ASSERT_TRUE(installer_->installPlugin(name, version, entry));
      runtime_.Run(name, version);
    }
  }
  void TearDown() override { EXPECT_TRUE(bus_->Close()); }

  base::Result<> Check() {
    return check_.checkAndInstallPluginsWithBehavior(
        base::Context::Background(), UpgradeBehavior::kUpgrade, {"app", "ui", "conv"});
  }
  std::string Pointer(const std::string& name, std::string_view pointer) const {
    auto read = shared::ReadVersionPointer((store_.path() / name).string(), pointer);
    return read ? *read : "<none>";
  }

  static testing::RepoEnvironment* env_;
  base::testing::TempDir store_;
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::Logger logger_{records_};
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  testing::RecordingRuntime runtime_{*bus_};
  std::shared_ptr<PluginRepository> repository_ = env_->Repository(records_);
  std::shared_ptr<PluginInstaller> installer_ =
      std::make_shared<PluginInstaller>(store_.path().string(), repository_, logger_);
  std::shared_ptr<UpgradeDeferrals> deferrals_ =
      std::make_shared<UpgradeDeferrals>(bus_, store_.path().string(), logger_);
  CatalogCheck check_{bus_, repository_, installer_, logger_, deferrals_};
};

testing::RepoEnvironment* CatalogCheckRunningTest::env_ = nullptr;

TEST_F(CatalogCheckRunningTest, ARunningPluginIsUpgradedAndAnOnDemandOneConverted) {
  auto checked = Check();
  ASSERT_FALSE(checked) << "the roster still names a plugin that is no longer autostart";
  EXPECT_THAT(checked.error().Message(), HasSubstr("\"conv\" start_mode \"on-demand\""));

  EXPECT_TRUE(records_->Has("plugin needs update and is running, using safe upgrade"));
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.1");
  EXPECT_EQ(Pointer("app", shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(Pointer("app", shared::kPreviousVersionFile), "1.0");

  EXPECT_EQ(runtime_.RunningVersion("conv"), std::nullopt) << "stopped, to start on demand";
  EXPECT_EQ(Pointer("conv", shared::kActiveVersionFile), "2.0");
  EXPECT_EQ(Pointer("conv", shared::kPreviousVersionFile), "1.0");
  EXPECT_TRUE(records_->Has("stopped delisted autostart plugin"));
  EXPECT_EQ(runtime_.RunningVersion("ui"), "1.0");
  EXPECT_FALSE(deferrals_->hasDeferrals());
}

TEST_F(CatalogCheckRunningTest, ABusyDependentParksTheUpgradeOfARunningPlugin) {
  runtime_.SetWorkload("ui", {.busy = true, .workload_class = "job"});
  runtime_.SetWorkload("conv", {.busy = true, .workload_class = "critical-job"});
  (void)Check();  // fails on the roster's on-demand plugin, as above
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  EXPECT_EQ(Pointer("app", shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(Pointer("app", shared::kPreviousVersionFile), "1.0");
  EXPECT_EQ(runtime_.RunningVersion("conv"), "1.0");
  EXPECT_TRUE(records_->Has("resident plugin stop deferred by busy workload"));
  ASSERT_TRUE(deferrals_->deferralOf("app"));
  ASSERT_TRUE(deferrals_->deferralOf("conv"));
  EXPECT_TRUE(deferrals_->deferralOf("conv")->RemovalRequested);
  EXPECT_TRUE(runtime_.Requests("stop").empty());
}

}  // namespace
}  // namespace belmoric::plugin_manager
