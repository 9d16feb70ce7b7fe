/*
 * Exercises reconcileRunningNotDesired as it turns a running autostart plugin into one that starts
 * on demand. The cases begin with "app" 1.0 running under its dependent "ui", ask for a target
 * through Convert, and then compare the requests the runtime recorded, the version pointers in the
 * store, the deferral record and the log. An idle workload lets the conversion finish within the
 * call, while a busy "ui" leaves a record that a later sweepDeferrals completes. Throughout, the
 * active pointer may move to the target only once the old version has stopped.
 */
#include "internal/modules/plugin_manager/start_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/plugin_manager/testing/deferral_fixture.h"

namespace belmoric::plugin_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// "app" 1.0 runs as an autostart plugin with "ui" depending on it; the catalog's latest "app" is
// on-demand.
class StartModeTest : public testing::DeferralFixture {
 protected:
  void SetUp() override {
    // The empty list replaces the default {"1.1"}, so tests that need another autostart version
    // install it themselves.
    RunAppWithDependent({});
    for (const char* version : {"2.0", "2.1"}) {
      store_.Install(
          {.name = "app", .version = version, .provides = "[api]", .start_mode = "on-demand"});
    }
  }
  // The result has three outcomes: an error refuses the conversion, true means it was parked
  // behind a busy workload, and false means it finished within the call.
  base::Result<bool> Convert(const std::string& target) {
    return reconcileRunningNotDesired(*deferrals_, installer_, "app", "1.0", target, nullptr, true);
  }
};

TEST_F(StartModeTest, AnIdlePluginIsStoppedWithTheOnDemandTargetActive) {
  auto parked = Convert("2.0");
  ASSERT_TRUE(parked) << parked.error().Message();
  EXPECT_FALSE(*parked);
  // ElementsAre also fixes the order: the removal is announced before the stop, and the pending
  // mark is cleared after it.
  EXPECT_THAT(runtime_.Actions(),
              ElementsAre("set autostart-removal", "stop", "clear_pending_upgrade"));
  EXPECT_EQ(runtime_.RunningVersion("app"), std::nullopt);
  // The pointer names 2.0 although nothing runs, so the next start on demand picks the new
  // version.
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "2.0");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "1.0");
  EXPECT_EQ(Attr("stopped delisted autostart plugin", "apply"), "deferred");
  EXPECT_THAT(Forgotten(), ElementsAre("app"));
  EXPECT_FALSE(deferrals_->hasDeferrals());
  EXPECT_FALSE(records_->Has("resident plugin stop deferred by busy workload"));
}

TEST_F(StartModeTest, ABusyDependentParksTheConversionUntilTheSweepFindsItIdle) {
  UiBusy("job");
  auto parked = Convert("2.0");
  ASSERT_TRUE(parked);
  EXPECT_TRUE(*parked);
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0") << "what runs";
  EXPECT_EQ(Attr("resident plugin stop deferred by busy workload", "blocking_plugin"), "ui");
  // The last push is the one this conversion made; it must carry both the reason and the staged
  // target.
  auto pushed = base::gojson::Decode(runtime_.PendingPushes().back());
  EXPECT_EQ(pushed->at("reason"), "autostart-removal");
  EXPECT_EQ(pushed->at("target_version"), "2.0");
  EXPECT_EQ(IdOf("app"), "id-1");

  deferrals_->sweepDeferrals({"app", "ui"});
  EXPECT_EQ(IdOf("app"), "id-1") << "listed, but its staged target is on-demand: still converting";
  EXPECT_TRUE(deferrals_->deferralOf("app")->RemovalRequested);

  // Repeating a target keeps the parked record, but another target replaces it under a new id. In
  // both cases the pointers stay, because 1.0 has not stopped.
  ASSERT_TRUE(Convert("2.0"));
  EXPECT_EQ(IdOf("app"), "id-1") << "the same target";
  ASSERT_TRUE(Convert("2.1"));
  EXPECT_EQ(IdOf("app"), "id-2") << "a newer target";
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "<none>");

  // With "ui" idle the same sweep call completes the conversion, and to 2.1, the target that
  // replaced 2.0.
  runtime_.SetIdle("ui");
  deferrals_->sweepDeferrals({"app", "ui"});
  EXPECT_EQ(runtime_.RunningVersion("app"), std::nullopt);
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "2.1");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "1.0");
  EXPECT_FALSE(deferrals_->hasDeferrals());
}

TEST_F(StartModeTest, AnUpgradeRecordBecomesAConversion) {
  store_.Install({.name = "app", .version = "1.1", .provides = "[api]"});
  UiBusy("job");
  // The deferred upgrade to 1.1 takes id-1. The conversion must not reuse that record, as its
  // target and its kind both differ, hence id-2 below.
  ASSERT_EQ(deferrals_->maybeDeferUpgrade("app", "1.0", "1.1"), true);
  EXPECT_EQ(IdOf("app"), "id-1");
  ASSERT_TRUE(Convert("2.0"));
  EXPECT_EQ(IdOf("app"), "id-2");
  const auto record = *deferrals_->deferralOf("app");
  EXPECT_TRUE(record.RemovalRequested);
  EXPECT_EQ(record.TargetVersion, "2.0");
  EXPECT_EQ(record.RunningVersion, "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "<none>");
}

TEST_F(StartModeTest, ACrashWhileTheConversionIsParkedLeavesThePointerOnTheVersionThatRan) {
  UiBusy("job");
  // Comparing with true checks the value as well, that is, that the conversion was parked;
  // ASSERT_TRUE on the result would accept a finished one too.
  ASSERT_EQ(Convert("2.0"), true);
  runtime_.Exit("app");
  // A scheduled restart means that "app" is only down for the moment, so the sweep may not treat
  // its absence as a completed stop.
  runtime_.SetRawReply("is_restart_scheduled", "true");
  runtime_.ClearRequests();
  deferrals_->sweepDeferrals({"app", "ui"});
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0")
      << "a restart meanwhile brings back what ran, under the busy ui";
  EXPECT_EQ(IdOf("app"), "id-1") << "still parked";
  EXPECT_THAT(Forgotten(), ElementsAre());

  runtime_.SetIdle("ui");
  // Cleared again so that Actions() holds only what the second sweep sends.
  runtime_.ClearRequests();
  deferrals_->sweepDeferrals({"app", "ui"});
  EXPECT_THAT(runtime_.Actions(), ElementsAre("clear_pending_upgrade")) << "nothing to stop";
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "2.0");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "1.0");
  EXPECT_THAT(Forgotten(), ElementsAre("app"));
  EXPECT_FALSE(deferrals_->hasDeferrals());
}

TEST_F(StartModeTest, AStopOfTheManagerDuringTheConversionLeavesThePointerOnWhatRan) {
  // The hook cancels the manager's work while the stop is being handled. The plugin is gone
  // afterwards, yet the pointers must stay as they were before the conversion.
  runtime_.OnStop([this] { StopManager(); });
  ASSERT_TRUE(Convert("2.0"));
  EXPECT_EQ(runtime_.RunningVersion("app"), std::nullopt);
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "<none>");
}

TEST_F(StartModeTest, ARefusedConversionChangesNothing) {
  // The start mode is left at its default, "autostart", which is what the first case below is
  // refused for.
  store_.Install({.name = "app", .version = "1.5", .provides = "[api]"});
  const struct {
    std::string label, target, error;
    // Makes the runtime's inventory request fail. Its case uses 2.0, a valid target, so that
    // nothing else can cause the refusal.
    bool fail_inventory = false;
  } cases[] = {
      {"the target's manifest says autostart", "1.5",
       "target app/1.5 start_mode \"autostart\" is not on-demand"},
      {"the target is not installed and no entry says where to get it", "3.0",
       "on-demand target app/3.0 is not staged"},
      {"the restart safety cannot be established", "2.0",
       "evaluate on-demand conversion safety for app: get running plugins: ", true},
  };
  // The cases share one fixture without a new SetUp, so the checks at the end of each round also
  // show that the next one starts from the same state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.fail_inventory) runtime_.Fail("get_running_plugins", 1);
    auto converted = Convert(c.target);
    ASSERT_FALSE(converted);
    EXPECT_THAT(converted.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
    EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "<none>");
    EXPECT_FALSE(deferrals_->hasDeferrals());
    EXPECT_TRUE(runtime_.Requests("stop").empty());
    EXPECT_TRUE(runtime_.Requests("set_pending_upgrade").empty());
  }
}

}  // namespace
}  // namespace belmoric::plugin_manager
