/*
 * Checks upgrades from three sides: the actions the runtime received and their order, the version
 * that runs afterwards, and the text of both version pointers. Failures are set up before the
 * stop, at the stop, during it and at the start of the target, to show that the active pointer
 * ends on the version that runs or last ran. The final test leaves upgrades aside and puts the
 * queries and the stop of a plugin directly to the runtime.
 */
#include "internal/modules/plugin_manager/running_upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/modules/plugin_manager/catalog_check.h"
#include "internal/modules/plugin_manager/plugin_control.h"
#include "internal/modules/plugin_manager/testing/deferral_fixture.h"

namespace belmoric::plugin_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RunningUpgradeTest : public testing::DeferralFixture {
 protected:
  // The plugin and its current version are fixed to "app" at 1.0, and the catalog entry is a
  // default one, so a test varies only the state of the fixture and, if needed, the target.
  base::Result<> Upgrade(const std::string& target = "1.1") {
    return upgradeRunningPlugin(*deferrals_, installer_, "app", "1.0", target, {});
  }
};

// With nothing busy, the whole path runs in one call: the stop comes before the start, the
// pointers end on 1.1 and 1.0, and no record stays parked.
TEST_F(RunningUpgradeTest, AnIdlePluginIsStoppedRepointedAndStartedOnTheTarget) {
  RunAppWithDependent();
  ASSERT_TRUE(Upgrade());
  EXPECT_THAT(runtime_.Actions(), ElementsAre("stop", "start 1.1"));
  // A stop is addressed to the instance identity, while the start below is addressed to the
  // plugin's name with the version in its metadata.
  EXPECT_EQ(runtime_.Requests("stop").at(0).payload, "app.inst1");
  const auto start = runtime_.Requests("start").at(0);
  EXPECT_EQ(start.payload, "app");
  EXPECT_EQ(start.caller, "plugin_manager");
  EXPECT_EQ(start.metadata, (core::Metadata{{"fallback", "false"}, {"version", "1.1"}}));
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.1");
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "1.0");
  EXPECT_EQ(Attr("plugin upgraded", "new_version"), "1.1");
  EXPECT_EQ(Attr("plugin upgraded", "old_version"), "1.0");
  EXPECT_FALSE(deferrals_->hasDeferrals());
}

TEST_F(RunningUpgradeTest, ATargetThatFailsToStartRollsBackToTheRunningVersion) {
  RunAppWithDependent();
  runtime_.FailStartOf("1.1");
  auto upgraded = Upgrade();
  ASSERT_FALSE(upgraded);
  EXPECT_THAT(upgraded.error().Message(),
              HasSubstr("start failed, rolled back: RPC error from exchange='plugin.v1.control'"));
  EXPECT_THAT(upgraded.error().Message(), HasSubstr("plugin failed to start or register"));
  const auto starts = runtime_.Requests("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].metadata, (core::Metadata{{"fallback", "false"}, {"version", "1.1"}}));
  EXPECT_EQ(starts[1].metadata, (core::Metadata{{"fallback", "true"}, {"version", "1.0"}}));
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  // The switch had already set the previous pointer to 1.0 before the start failed, and the
  // rollback returns only the active one, so both name 1.0.
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "1.0");
  EXPECT_EQ(Attr("new version failed to start, rolling back", "plugin"), "app");
  EXPECT_EQ(Attr("new version failed to start, rolling back", "version"), "1.1");
  EXPECT_FALSE(records_->Has("plugin upgraded"));
}

// Parking returns success. The sole action is the one that sets the upgrade status; without a
// stop, the previous pointer is never created.
TEST_F(RunningUpgradeTest, ABusyDependentParksTheUpgradeWithThePointersOnWhatRuns) {
  RunAppWithDependent();
  UiBusy("job");
  ASSERT_TRUE(Upgrade());
  EXPECT_THAT(runtime_.Actions(), ElementsAre("set upgrade"));
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "<none>");
  ASSERT_TRUE(deferrals_->deferralOf("app"));
  EXPECT_EQ(deferrals_->deferralOf("app")->BlockingPlugin, "ui");
}

TEST_F(RunningUpgradeTest, AStopOfTheManagerDuringTheUpgradeLeavesThePointersOnWhatRan) {
  RunAppWithDependent();
  // The manager begins to stop while the runtime handles the plugin's stop, so moveToVersion finds
  // it stopping only after the plugin is down. No start may follow, and the staged pointers must
  // not be renamed.
  runtime_.OnStop([this] { StopManager(); });
  ASSERT_TRUE(Upgrade());
  EXPECT_THAT(runtime_.Actions(), ElementsAre("stop"));
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "<none>");
  EXPECT_FALSE(records_->Has("plugin upgraded"));
}

// Two upgrades fail in a row on the same fixture, the first at the safety check and the second at
// the stop, and the pointers are checked after both.
TEST_F(RunningUpgradeTest, FailuresBeforeTheStopLeaveThePluginAndPointersAlone) {
  RunAppWithDependent();
  // When the running plugins cannot be listed, the upgrade ends with an error instead of assuming
  // that nothing busy depends on the plugin.
  runtime_.Fail("get_running_plugins", 1);
  auto unsafe = Upgrade();
  ASSERT_FALSE(unsafe);
  EXPECT_THAT(unsafe.error().Message(), HasSubstr("evaluate restart safety for app: "));

  // The expected text repeats its prefix because the error from stopPlugin already begins with it
  // and upgradeRunningPlugin wraps it in the same words.
  runtime_.Fail("stop", 1, "stop refused");
  auto unstopped = Upgrade();
  ASSERT_FALSE(unstopped);
  EXPECT_THAT(unstopped.error().Message(),
              HasSubstr("failed to stop plugin: failed to stop plugin: "));
  EXPECT_TRUE(runtime_.Requests("start").empty());
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "<none>");
}

TEST_F(RunningUpgradeTest, APointerThatCannotBeWrittenStopsNothing) {
  RunAppWithDependent();
  // A directory where the pointer's new text would go: no write gets through, not even root's.
  const std::filesystem::path blocked = std::filesystem::path(store_.path()) / "app" /
                                        (std::string(shared::kActiveVersionFile) + ".tmp");
  // The directory takes the name of the temporary file, so opening that file for writing fails
  // while the existing pointer stays readable.
  std::filesystem::create_directories(blocked);
  auto postponed = Upgrade();
  ASSERT_FALSE(postponed);
  EXPECT_TRUE(base::Is(postponed.error(), ErrUpgradePostponed));
  EXPECT_THAT(postponed.error().Message(),
              HasSubstr("upgrade postponed: active version pointer not written: write temp "
                        "active.version: open "));
  EXPECT_THAT(runtime_.Actions(), ::testing::IsEmpty());
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "<none>");
  // The active pointer is staged first and its failure returns before the copy for the previous
  // one is made, so no temporary file of the latter may appear.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(store_.path()) / "app" /
                                       (std::string(shared::kPreviousVersionFile) + ".tmp")));

  // Once the obstacle is gone the same call succeeds, which shows that a postponed upgrade leaves
  // nothing behind that blocks a later one.
  std::filesystem::remove(blocked);
  ASSERT_TRUE(Upgrade());
  EXPECT_THAT(runtime_.Actions(), ElementsAre("stop", "start 1.1"));
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "1.0");
}

// Goes through three states of the runtime: no instance, an instance whose version is hidden, and
// a runtime that fails the identity query. In none of them may a stop request be sent.
TEST_F(RunningUpgradeTest, RuntimeQueriesOfAPluginThatDoesNotRunOrHidesItsVersion) {
  store_.Install({.name = "app", .version = "1.0", .provides = "[api]"});
  auto absent = stopPlugin(*bus_, "app", logger_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "got empty instance ID");
  EXPECT_FALSE(isPluginRunning(bus_.get(), "app"));
  // Without a bus the plugin counts as not running.
  EXPECT_FALSE(isPluginRunning(nullptr, "app"));
  EXPECT_EQ(getRunningPluginVersion(*bus_, "app", logger_), std::nullopt);

  runtime_.Run("app", "1.0");
  runtime_.HideVersionOf("app");
  // Whether a plugin runs and which version runs are separate answers: a hidden version must not
  // make the plugin look absent.
  EXPECT_TRUE(isPluginRunning(bus_.get(), "app"));
  EXPECT_EQ(getRunningPluginVersion(*bus_, "app", logger_), std::nullopt);
  EXPECT_EQ(getRunningPluginVersion(*bus_, "app", logger_), std::nullopt);
  // The two queries just above account for both warnings, so the earlier query for the absent
  // plugin logged none.
  EXPECT_EQ(records_->RecordsOf("running plugin version unavailable").size(), 2u)
      << "one warning per query";
  EXPECT_TRUE(runtime_.Requests("stop").empty());

  // A failed query and an empty identity both prevent the stop, but stopPlugin reports them with
  // different texts.
  runtime_.Fail("get_plugin_instance_id", 1, "no runtime");
  auto unasked = stopPlugin(*bus_, "app", logger_);
  ASSERT_FALSE(unasked);
  EXPECT_THAT(unasked.error().Message(), HasSubstr("failed to get instance ID: "));
  EXPECT_TRUE(runtime_.Requests("stop").empty());
}

}  // namespace
}  // namespace belmoric::plugin_manager
