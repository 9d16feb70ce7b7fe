/*
 * Drives UpgradeDeferrals through a fixture with a scripted runtime, a plugin store on disk, a
 * movable wall clock and captured log records. A typical test parks a change while the dependent
 * "ui" is busy, alters the workload, the clock or the files, then sweeps and compares the requests
 * the runtime received with the version pointers and the parked-upgrade file. The tables, the
 * store and the request list carry over from step to step within a test, so the order of steps
 * matters and the request list is cleared before each part that is compared exactly. An agent
 * restart is played by building a second UpgradeDeferrals over the same store.
 */
#include "internal/modules/plugin_manager/deferrals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "internal/base/gojson.h"
#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/config/config.h"
#include "internal/modules/plugin_manager/parked_upgrade_file.h"
#include "internal/modules/plugin_manager/running_upgrade.h"
#include "internal/modules/plugin_manager/testing/deferral_fixture.h"

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A blocker handed straight to the stop-parking calls, so a record can be parked without "ui"
// really being busy; the next sweep asks the runtime again and judges by its answer. Uncapped is
// derived from the cap so that the two cannot disagree: 900s gives a capped blocker, 0s an
// uncapped one.
restartBlocker UiBlocker(std::string cls, std::chrono::seconds cap) {
  return {.Plugin = "ui",
          .Class = std::move(cls),
          .Detail = "export",
          .Cap = cap,
          .Uncapped = cap <= 0s};
}

// Shorthands for the pair most tests use: "app", whose change is parked, and "ui", whose workload
// holds it up.
class DeferralsTest : public testing::DeferralFixture {
 protected:
  // Passes 1.0 as the running version whatever the runtime really runs, so a test that has moved
  // "app" on, and cares about that argument, must call maybeDeferUpgrade itself.
  base::Result<bool> Defer(const std::string& target) {
    return deferrals_->maybeDeferUpgrade("app", "1.0", target);
  }
  // The newest status the runtime was told, decoded. Without one it is a JSON null, on which at()
  // throws, so a test that expects a push fails instead of comparing with a default value.
  nlohmann::json LastPush() const {
    auto pushes = runtime_.PendingPushes();
    if (pushes.empty()) return nullptr;
    return *base::gojson::Decode(pushes.back());
  }
  // Zero is a real answer here, meaning no deadline; a push that did not happen throws in LastPush
  // and cannot be mistaken for it.
  int64_t LastPushedDeadline() const { return LastPush().at("deadline_unix").get<int64_t>(); }
  // The default roster lists both plugins, so nothing counts as delisted. A test that wants a
  // parked stop to stand must leave that plugin out.
  void Sweep(const std::vector<std::string>& desired = {"app", "ui"}) {
    deferrals_->sweepDeferrals(desired);
  }
  // The target of the parked upgrade kept on disk for `plugin`, "<none>" without one.
  std::string ParkedTarget(const std::string& plugin) const {
    // A failed read and an empty text both count as no file; only a text that is there but does
    // not decode gives "<unreadable>".
    auto text = readParkedUpgrade((std::filesystem::path(store_.path()) / plugin).string());
    if (!text || text->empty()) return "<none>";
    auto record = decodeParkedUpgrade(plugin, *text);
    return record ? record->TargetVersion : "<unreadable>";
  }
};

// The ids are handed out in sequence, so the number shows how many intents there have been: a
// skipped or repeated number would reveal a renewal too many or too few. The id is what guards a
// stored record against old copies, hence it may change only with the target or with the kind of
// change.
TEST_F(DeferralsTest, EachChangeOfIntentRenewsTheIdAndNothingElseDoes) {
  RunAppWithDependent({"1.1", "1.2"});
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  EXPECT_EQ(IdOf("app"), "id-1") << "a new upgrade record";
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0") << "what runs";
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "<none>");
  EXPECT_EQ(ParkedTarget("app"), "1.1");
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");

  // Same plugin, same target, only another detail: the blocker is refreshed in place and the id
  // stays, so copies already taken still match.
  UiBusy("job", "second batch");
  ASSERT_EQ(Defer("1.1"), true);
  EXPECT_EQ(IdOf("app"), "id-1") << "the same target again";
  EXPECT_EQ(deferrals_->deferralOf("app")->Detail, "second batch") << "but the blocker refreshed";

  ASSERT_EQ(Defer("1.2"), true);
  EXPECT_EQ(IdOf("app"), "id-2") << "another target";
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(ParkedTarget("app"), "1.2");
  EXPECT_EQ(deferrals_->deferralOf("app")->RunningVersion, "1.0");

  // The upgrade record becomes a stop but keeps its target 1.2. That remembered target is what
  // lets the sweep below turn it back into an upgrade once "app" is listed again.
  deferrals_->deferDelistedStopWithBlocker("app", UiBlocker("job", 900s));
  EXPECT_EQ(IdOf("app"), "id-3") << "delisted while blocked";
  EXPECT_TRUE(deferrals_->deferralOf("app")->RemovalRequested);
  EXPECT_EQ(deferrals_->deferralOf("app")->TargetVersion, "1.2");
  EXPECT_EQ(LastPush().at("reason"), "autostart-removal");
  EXPECT_EQ(Attr("delisted plugin stop deferred by busy workload", "blocking_plugin"), "ui");
  EXPECT_EQ(ParkedTarget("app"), "<none>") << "a stop is no upgrade to take up later";
  deferrals_->deferDelistedStopWithBlocker("app", UiBlocker("job", 900s));
  EXPECT_EQ(IdOf("app"), "id-3") << "already asking for removal";

  // The default roster lists "app", which contradicts the parked removal. As the record has a
  // target it becomes an upgrade under a fresh id, and its file on disk is written again.
  Sweep();
  EXPECT_EQ(IdOf("app"), "id-4") << "listed again with an autostart target: an upgrade again";
  EXPECT_FALSE(deferrals_->deferralOf("app")->RemovalRequested);
  EXPECT_EQ(LastPush().at("reason"), "upgrade");
  EXPECT_EQ(LastPush().at("deferral_id"), "id-4");
  EXPECT_EQ(ParkedTarget("app"), "1.2");
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0") << "still blocked";

  // The counterpart without a target: this record was a stop from the beginning, so being listed
  // again leaves nothing to do and the whole record goes, along with its status at the runtime.
  store_.Install({.name = "solo", .version = "1.0", .provides = "[alone]"});
  runtime_.Run("solo", "1.0");
  deferrals_->deferDelistedStopWithBlocker("solo", UiBlocker("job", 900s));
  EXPECT_EQ(IdOf("solo"), "id-5") << "a new delisted-stop record";
  runtime_.ClearRequests();
  Sweep({"app", "solo", "ui"});
  EXPECT_EQ(IdOf("solo"), "<none>") << "listed again before its stop: dropped";
  EXPECT_EQ(runtime_.RunningVersion("solo"), "1.0");
  // One clear only, for "solo": the record of "app" is still blocked and must keep its status.
  ASSERT_EQ(runtime_.Requests("clear_pending_upgrade").size(), 1u);
  EXPECT_EQ(runtime_.Requests("clear_pending_upgrade")[0].payload, "solo");
  EXPECT_EQ(IdOf("app"), "id-4");
}

// The plain course of a parked upgrade: held while the dependent is busy, carried out by the first
// sweep that finds it idle.
TEST_F(DeferralsTest, ASweepCarriesOutARecordOnceNothingBlocksIt) {
  RunAppWithDependent();
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  Sweep();
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0") << "still busy";
  EXPECT_TRUE(deferrals_->hasDeferrals());

  runtime_.SetIdle("ui");
  runtime_.ClearRequests();
  Sweep();
  // The order is the point: the old version stops before the target starts, and the status is
  // cleared last, once the change has gone through. Clearing the requests just before leaves out
  // those of parking and of the first sweep.
  EXPECT_THAT(runtime_.Actions(), ElementsAre("stop", "start 1.1", "clear_pending_upgrade"));
  EXPECT_EQ(runtime_.Requests("start")[0].metadata,
            (core::Metadata{{"fallback", "false"}, {"version", "1.1"}}));
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.1");
  // Both pointers move only now: active names the target, and previous the version that ran until
  // the switch.
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "1.0");
  EXPECT_EQ(ParkedTarget("app"), "<none>");
  EXPECT_EQ(Attr("plugin upgraded", "apply"), "deferred");
  EXPECT_EQ(Attr("plugin upgraded", "old_version"), "1.0");
  EXPECT_FALSE(deferrals_->hasDeferrals());
}

// The blocker is evaluated once to decide on parking and again after the runtime has been told.
// Here the first answer is busy and the second idle, so the status is set and the upgrade carried
// out within the same call, which still returns true so that the caller does not upgrade a second
// time.
TEST_F(DeferralsTest, TheWorkloadTurningIdleBeforeTheRecheckUpgradesWithinTheCall) {
  RunAppWithDependent();
  runtime_.BusyFor("ui", {.busy = true, .workload_class = "job"}, 1);
  ASSERT_EQ(Defer("1.1"), true) << "the caller still sees a parked upgrade";
  EXPECT_THAT(runtime_.Actions(),
              ElementsAre("set upgrade", "stop", "start 1.1", "clear_pending_upgrade"));
  EXPECT_FALSE(deferrals_->hasDeferrals());
}

// A sweep compares each record with what runs now, not with what ran when it was parked. Three
// outcomes follow: the target already runs, so the record is dropped; the plugin has exited, so
// its target starts without a stop; a plugin to be stopped has exited, so only the bookkeeping is
// left.
TEST_F(DeferralsTest, ASweepDropsWhatHasHappenedAndStartsAPluginThatExitedOnceNothingBlocks) {
  RunAppWithDependent({"1.1", "1.2"});
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  // The target comes to run by another way than the deferral, so the sweep has only the status to
  // clear and must not restart anything.
  runtime_.Exit("app");
  runtime_.Run("app", "1.1");
  runtime_.ClearRequests();
  Sweep();
  EXPECT_THAT(runtime_.Actions(), ElementsAre("clear_pending_upgrade")) << "the target runs";

  ASSERT_EQ(Defer("1.2"), true);
  runtime_.Exit("app");
  runtime_.ClearRequests();
  Sweep();
  EXPECT_THAT(runtime_.Actions(), ElementsAre("set upgrade"))
      << "stopped by itself, but its busy dependent still holds the upgrade";
  // The pointer still reads 1.0 because 1.1 was started directly at the runtime above, and a sweep
  // that merely drops a record leaves the pointers alone.
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  runtime_.SetIdle("ui");
  runtime_.ClearRequests();
  Sweep();
  EXPECT_THAT(runtime_.Actions(), ElementsAre("start 1.2", "clear_pending_upgrade"))
      << "the plugin stopped by itself and nothing blocks: its target starts";
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.2");
  UiBusy("job");

  store_.Install({.name = "gone", .version = "1.0", .provides = "[g]"});
  runtime_.Run("gone", "1.0");
  // "gone" is not in the default roster, so its removal still stands at the sweep. Its exit
  // fulfils the request: no stop is sent, and the forgetDelisted hook is told, just as after a
  // stop the sweep makes itself.
  deferrals_->deferDelistedStopWithBlocker("gone", UiBlocker("job", 900s));
  runtime_.Exit("gone");
  runtime_.ClearRequests();
  Sweep();
  EXPECT_THAT(runtime_.Actions(), ElementsAre("clear_pending_upgrade"));
  EXPECT_THAT(Forgotten(), ElementsAre("gone"));
  EXPECT_FALSE(deferrals_->hasDeferrals());
}

// A restart held back by the runtime is no reason by itself to wait or to go ahead: the blocker
// and its deadline decide, as they do for a running plugin. The job cap here is 900 seconds, so
// 60s is too early, while 900s falls exactly on the deadline and counts as expired.
TEST_F(DeferralsTest, ARestartTheRuntimeHasScheduledHoldsTheUpgradeOnlyWhileABlockerDoes) {
  RunAppWithDependent();
  const struct {
    std::string name;
    std::optional<std::string> ui_class;  // none: ui is idle
    std::chrono::seconds waited;
    bool target_starts;
  } cases[] = {
      {"nothing blocks", std::nullopt, 0s, true},
      {"a capped blocker before its deadline", "job", 60s, false},
      {"a capped blocker past its deadline", "job", 900s, true},
      {"an uncapped blocker", "interactive-session", 24h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the state each case starts from, since an earlier case may have moved the pointer
    // to 1.1.
    store_.SetPointer("app", shared::kActiveVersionFile, "1.0");
    runtime_.Run("app", "1.0");
    // "ui" must be busy at this moment in every case, also in the one where nothing blocks later,
    // or the upgrade would not be parked at all.
    UiBusy(c.ui_class.value_or("job"));
    // New tables for each case. The file an earlier held case left on disk has no influence, as
    // restoreParkedUpgrades is not called.
    auto deferrals = NewDeferrals();
    ASSERT_EQ(deferrals->maybeDeferUpgrade("app", "1.0", "1.1"), true);
    // Crash-looping: the runtime's back-off holds the restart for a long time.
    runtime_.Exit("app");
    runtime_.SetRawReply("is_restart_scheduled", "true");
    if (c.ui_class) {
      UiBusy(*c.ui_class);
    } else {
      runtime_.SetIdle("ui");
    }
    // The record was parked at this case's own time, so time that passed in earlier cases does not
    // count towards its deadline.
    AdvanceWall(c.waited);
    runtime_.ClearRequests();
    deferrals->sweepDeferrals({"app", "ui"});
    EXPECT_EQ(runtime_.RunningVersion("app"),
              c.target_starts ? std::optional<std::string>("1.1") : std::nullopt);
    EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), c.target_starts ? "1.1" : "1.0");
    EXPECT_EQ(deferrals->hasDeferrals(), !c.target_starts);
    EXPECT_TRUE(runtime_.Requests("stop").empty()) << "nothing runs to be stopped";
    runtime_.Exit("app");
  }
}

// The manager's work ends between the stop of the old version and the start of the target. From
// then on nothing may be started, and the pointers must describe what last ran, since the next
// agent starts whatever active.version names.
TEST_F(DeferralsTest, AStopOfTheManagerDuringTheSwitchLeavesThePointerOnWhatRan) {
  RunAppWithDependent();
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  runtime_.SetIdle("ui");
  // The agent's stop arrives while the sweep waits for the stop of 1.0.
  runtime_.OnStop([this] { StopManager(); });
  runtime_.ClearRequests();
  Sweep();
  EXPECT_THAT(runtime_.Actions(), ElementsAre("stop")) << "nothing started after the stop";
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0")
      << "the target never ran: the next agent starts what ran, and checks the catalog";
  EXPECT_EQ(store_.Pointer("app", shared::kPreviousVersionFile), "<none>");
  EXPECT_EQ(ParkedTarget("app"), "1.1") << "for the next agent's first check";
  // The new pointer texts are staged as ".tmp" files beside the pointers; an abandoned switch has
  // to take them away again.
  for (std::string_view staged : {shared::kActiveVersionFile, shared::kPreviousVersionFile}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(store_.path()) / "app" /
                                         (std::string(staged) + ".tmp")))
        << staged;
  }
}

// Two failures with different consequences. An unconfirmed stop leaves the record ready for the
// next sweep; a target that does not start marks the record as held, because every further try
// would interrupt a working plugin for nothing. The hold ends with clearStartFailures or with a
// new target.
TEST_F(DeferralsTest, AFailedStopStaysParkedAndAFailedTargetWaitsForTheNextPass) {
  RunAppWithDependent({"1.1", "1.2"});
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  runtime_.SetIdle("ui");
  // Fails a single stop. The old version keeps running and no start is tried, as two versions
  // might otherwise run at once.
  runtime_.Fail("stop", 1, "stop timed out");
  Sweep();
  EXPECT_TRUE(records_->Has("deferred restart stop outcome unconfirmed"));
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  EXPECT_EQ(IdOf("app"), "id-1");

  runtime_.FailStartOf("1.1");
  runtime_.ClearRequests();
  Sweep();
  // One full rollback: 1.0 is stopped, 1.1 fails, and 1.0 is started again with fallback set to
  // true. The next sweep would repeat all of this if the record were not held.
  EXPECT_THAT(runtime_.Actions(), ElementsAre("stop", "start 1.1", "start 1.0"));
  EXPECT_EQ(runtime_.Requests("start")[1].metadata,
            (core::Metadata{{"fallback", "true"}, {"version", "1.0"}}));
  EXPECT_THAT(Attr("deferred upgrade apply failed", "error").value_or(""),
              HasSubstr("start failed, rolled back: "));
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(IdOf("app"), "id-1");
  EXPECT_THAT(deferrals_->deferralOf("app")->StartFailure, HasSubstr("start failed, rolled back: "))
      << "the record says why it waits";
  EXPECT_EQ(Attr("parked upgrade waits for the next reconcile pass", "target_version"), "1.1");

  // Sweeps leave the healthy old version alone, also once it has exited by itself.
  runtime_.ClearRequests();
  Sweep();
  // Even with the plugin gone, when no stop would be needed, the hold stands: bringing 1.0 back is
  // not the sweep's task.
  runtime_.Exit("app");
  Sweep();
  EXPECT_THAT(runtime_.Actions(), ElementsAre()) << "no stop, no second try";
  EXPECT_TRUE(records_->Has("parked upgrade held until the next reconcile pass"));

  // The next reconcile pass may try the target again.
  deferrals_->clearStartFailures();
  runtime_.ClearRequests();
  Sweep();
  // No stop this time, as 1.0 had exited before. The target fails again and the record is held
  // once more under its old id, since the intent has not changed.
  EXPECT_THAT(runtime_.Actions(), ElementsAre("start 1.1", "start 1.0"));
  EXPECT_EQ(records_->RecordsOf("deferred upgrade apply failed").size(), 2u);
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(IdOf("app"), "id-1");
  runtime_.ClearRequests();
  Sweep();
  EXPECT_THAT(runtime_.Actions(), ElementsAre()) << "held again until the pass after";

  // A new target is a new intent, which sweeps carry out again.
  UiBusy("job");
  ASSERT_EQ(Defer("1.2"), true);
  EXPECT_TRUE(deferrals_->deferralOf("app")->StartFailure.empty());

  // If the running plugins cannot be listed, the blocker is unknown and the change stays parked.
  // "ui" is busy as well, so the actions alone would not tell the two reasons apart; the log
  // record does.
  runtime_.Fail("get_running_plugins", 1);
  runtime_.ClearRequests();
  Sweep();
  EXPECT_TRUE(records_->Has("deferred restart safety could not be reevaluated"));
  EXPECT_THAT(runtime_.Actions(), ElementsAre("set upgrade")) << "parked and shown again";
}

// A pointer that cannot be written shows before anything is stopped, so the plugin keeps running
// and the upgrade is only postponed. The cause is told at WARN once, however many sweeps run into
// it. The second upgrade proves that success forgets the cause told: the same cause must be told
// anew.
TEST_F(DeferralsTest, AnApplyWhosePointerCannotBeWrittenIsToldOnceUntilItGoesThrough) {
  RunAppWithDependent({"1.1", "1.2"});
  // A directory where the new pointer's text would go: no write gets through, not even root's.
  const std::filesystem::path blocked = std::filesystem::path(store_.path()) / "app" /
                                        (std::string(shared::kActiveVersionFile) + ".tmp");
  const struct { std::string running, target; } upgrades[] = {{"1.0", "1.1"}, {"1.1", "1.2"}};
  for (const auto& upgrade : upgrades) {
    SCOPED_TRACE(upgrade.target);
    UiBusy("job");
    ASSERT_EQ(deferrals_->maybeDeferUpgrade("app", upgrade.running, upgrade.target), true);
    const std::string id = IdOf("app");
    runtime_.SetIdle("ui");
    std::filesystem::create_directories(blocked);
    // The log keeps growing over both upgrades, so only the records from this position on belong
    // to the current one.
    const std::size_t before = records_->Records().size();
    for (int sweep = 0; sweep < 3; ++sweep)
      Sweep();
    std::vector<std::string> warned;
    std::vector<logging::Record> postponed;
    int still = 0;
    const auto records = records_->Records();
    for (std::size_t i = before; i < records.size(); ++i) {
      if (records[i].level >= logging::kLevelWarn) warned.push_back(records[i].message);
      if (records[i].message == "plugin upgrade postponed") postponed.push_back(records[i]);
      if (records[i].message == "plugin upgrade still postponed") ++still;
    }
    EXPECT_THAT(warned, ElementsAre("plugin upgrade postponed")) << "once, and no ERROR";
    ASSERT_EQ(postponed.size(), 1u);
    EXPECT_EQ(logging::testing::AttrText(postponed[0], "target_version"), upgrade.target);
    EXPECT_THAT(logging::testing::AttrText(postponed[0], "error").value_or(""),
                HasSubstr("active version pointer not written: write temp active.version: "));
    // Three sweeps give one WARN and two records of "still postponed".
    EXPECT_EQ(still, 2);
    // The new pointer is staged before the stop is requested; the other way round, each of these
    // sweeps would have interrupted the plugin.
    EXPECT_TRUE(runtime_.Requests("stop").empty());
    EXPECT_EQ(IdOf("app"), id) << "still parked";

    // Room again: carried out, and the next postponement is told again.
    std::filesystem::remove(blocked);
    Sweep();
    EXPECT_EQ(runtime_.RunningVersion("app"), upgrade.target);
    // Forgets the stop of the upgrade just carried out, which would otherwise spoil the check for
    // no stop in the second round.
    runtime_.ClearRequests();
  }
}

// A deadline is the time of the first capped block plus the cap, so a change of class or a sweep
// cannot push it away by starting the count again. Within one class it only moves earlier; a
// change of class computes it anew from the same start.
TEST_F(DeferralsTest, TheDeadlineCountsFromTheFirstCappedBlockAndNeverRestarts) {
  base::testing::TempDir scratch;
  // The caps come from configuration that is not bound to any object, so it is loaded at the
  // start, and once more at the end so that the caps set here do not reach other tests.
  ASSERT_TRUE(config::LoadAgent(scratch.File("belmoric.conf")));
  RunAppWithDependent();
  const int64_t t0 = WallUnix();
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  EXPECT_EQ(LastPushedDeadline(), t0 + 900);
  // The clock starts at 08:00:00Z; 900 seconds later is 08:15:00Z.
  EXPECT_EQ(Attr("plugin restart deferred by busy workload", "deadline"), "2027-01-15T08:15:00Z");

  // Each step comes 60 seconds after the last, and all count from t0. With a cap of 300 the
  // deadline is t0 + 300; raising the cap to 600 at t0 + 240 keeps it there. The uncapped class at
  // t0 + 300 arrives just in time to lift that deadline, and being capped again at t0 + 360 gives
  // t0 + 600, not t0 + 960: the start is remembered, the former smaller cap is not.
  const struct {
    std::string step;
    std::string cls;
    std::optional<int> configured_job_cap;
    int64_t deadline_unix;
  } steps[] = {
      {"the class changes to critical-job: later", "critical-job", std::nullopt, t0 + 14400},
      {"and back to job: earlier", "job", std::nullopt, t0 + 900},
      {"a smaller configured cap moves it earlier", "job", 300, t0 + 300},
      {"a larger one leaves it", "job", 600, t0 + 300},
      {"an uncapped class: no deadline", "interactive-session", 600, 0},
      {"capped again: from the first bounding time", "job", 600, t0 + 600},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    AdvanceWall(60s);
    // Without a value the cap set by an earlier step, or the default of the class, stays in force.
    if (step.configured_job_cap) {
      ASSERT_TRUE(
          config::Set("plugin_lifecycle.job.deferral_cap_seconds", *step.configured_job_cap));
    }
    UiBusy(step.cls);
    Sweep();
    EXPECT_EQ(LastPushedDeadline(), step.deadline_unix);
    EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  }
  EXPECT_FALSE(records_->Has("deferral cap expired, force-applying"));

  // Moves the clock exactly onto the deadline, which already counts as expired.
  AdvanceWall(std::chrono::seconds(t0 + 600 - WallUnix()));
  runtime_.ClearRequests();
  Sweep();
  EXPECT_EQ(Attr("deferral cap expired, force-applying", "reason"), "upgrade");
  // "ui" is still busy, so it is the expired deadline alone that lets the upgrade through. The
  // status is refreshed first, then the change is carried out.
  EXPECT_THAT(runtime_.Actions(),
              ElementsAre("set upgrade", "stop", "start 1.1", "clear_pending_upgrade"));
  ASSERT_TRUE(config::LoadAgent(scratch.File("reset.conf")));
}

// A cap of 2^62 seconds is about 4.6e27 nanoseconds, far more than the 9.2e18 a signed 64-bit
// count can hold. The deadline must stop at WallTime::max(); a sum that wrapped round would lie in
// the past and force the restart at once.
TEST_F(DeferralsTest, ACapConfiguredBeyondTheClocksRangeEndsAtItsLastMoment) {
  base::testing::TempDir scratch;
  ASSERT_TRUE(config::LoadAgent(scratch.File("belmoric.conf")));
  ASSERT_TRUE(config::Set("plugin_lifecycle.job.deferral_cap_seconds", int64_t{1} << 62));
  RunAppWithDependent();
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  EXPECT_EQ(deferrals_->deferralOf("app")->Deadline, WallTime::max());
  AdvanceWall(24h * 365 * 100);
  Sweep();
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  ASSERT_TRUE(config::LoadAgent(scratch.File("reset.conf")));
}

// Without a cap no amount of waiting forces the change. The runtime is told 0 for the deadline,
// while the log says "uncapped" in words.
TEST_F(DeferralsTest, AnUncappedBlockerHoldsTheChangeWithoutADeadline) {
  RunAppWithDependent();
  UiBusy("interactive-session");
  ASSERT_EQ(Defer("1.1"), true);
  EXPECT_EQ(Attr("plugin restart deferred by busy workload", "deadline"), "uncapped");
  EXPECT_EQ(Attr("plugin restart deferred by busy workload", "workload_class"),
            "interactive-session");
  EXPECT_EQ(LastPushedDeadline(), 0);
  AdvanceWall(24h * 365);
  Sweep();
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  EXPECT_FALSE(records_->Has("deferral cap expired, force-applying"));
  EXPECT_EQ(LastPushedDeadline(), 0);
}

// Compares whole texts, as key order, spacing and number form are part of what the runtime
// receives. A parked stop still sends target_version, as an empty string, and an absent deadline
// is sent as 0 instead of being left out.
TEST_F(DeferralsTest, PendingStatusPayloadsAreGoCompatibleWithAllKeysSorted) {
  RunAppWithDependent();
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  // "ui" is blocked by its own workload here, so plugin and blocking_plugin name the same one.
  deferrals_->deferDelistedStopWithBlocker("ui", UiBlocker("interactive-session", 0s));
  EXPECT_THAT(
      runtime_.PendingPushes(),
      ElementsAre(
          R"({"blocking_plugin":"ui","class":"job","deadline_unix":1800000900,"deferral_id":"id-1","detail":"export","plugin":"app","reason":"upgrade","target_version":"1.1"})",
          R"({"blocking_plugin":"ui","class":"interactive-session","deadline_unix":0,"deferral_id":"id-2","detail":"export","plugin":"ui","reason":"autostart-removal","target_version":""})"));
  EXPECT_EQ(runtime_.Requests("set_pending_upgrade")[0].caller, "plugin_manager");
}

// The detail sent is limited to 80 bytes, not characters, and is shortened further where byte 80
// would split a UTF-8 sequence. With 79 letters before a two-byte character, that character would
// fill bytes 80 and 81, so 79 bytes are sent; with 78 letters it ends on byte 80 and is kept. The
// log has no such limit.
TEST_F(DeferralsTest, ADetailIsSentCutOnAWholeCharacterAndLoggedWhole) {
  RunAppWithDependent();
  const struct {
    std::string detail, sent;
  } cases[] = {
      {std::string(200, 'x'), std::string(80, 'x')},
      // "é" takes two bytes; the 80th byte would be its first half.
      {std::string(79, 'a') + "\xC3\xA9" + "tail", std::string(79, 'a')},
      {std::string(78, 'a') + "\xC3\xA9" + "tail", std::string(78, 'a') + "\xC3\xA9"},
      // A four-byte character ending exactly at byte 80 is kept.
      {std::string(76, 'a') + "\xF0\x9F\x98\x80" + "z", std::string(76, 'a') + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.size());
    // The target is the same in each round, so one record is refreshed with a new detail and
    // pushed again.
    UiBusy("job", c.detail);
    ASSERT_EQ(Defer("1.1"), true);
    EXPECT_EQ(LastPush().at("detail").get<std::string>(), c.sent);
    auto logged = records_->RecordsOf("plugin restart deferred by busy workload");
    EXPECT_EQ(logging::testing::AttrText(logged.back(), "detail"), c.detail);
  }
}

// A status the runtime failed to clear would keep showing a change that is no longer parked. The
// clear is therefore owed apart from the record, and hasDeferrals stays true for it, so that
// sweeps go on after the last record has gone.
TEST_F(DeferralsTest, AFailedClearIsSentAgainAtEverySweepUntilItSucceeds) {
  RunAppWithDependent();
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  // Two failures: the clear right after the upgrade and the one at the next sweep. The third goes
  // through, which makes three requests in all.
  runtime_.Fail("clear_pending_upgrade", 2);
  runtime_.SetIdle("ui");
  Sweep();
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.1");
  EXPECT_FALSE(deferrals_->deferralOf("app"));
  EXPECT_TRUE(deferrals_->hasDeferrals()) << "the clear is still owed";
  Sweep();
  EXPECT_TRUE(deferrals_->hasDeferrals());
  Sweep();
  EXPECT_FALSE(deferrals_->hasDeferrals());
  EXPECT_EQ(runtime_.Requests("clear_pending_upgrade").size(), 3u);
  Sweep();
  EXPECT_EQ(runtime_.Requests("clear_pending_upgrade").size(), 3u) << "nothing owed any more";

  // A record parked anew takes back a clear still owed, which would wipe its status.
  runtime_.Fail("clear_pending_upgrade", 1);
  deferrals_->deferDelistedStopWithBlocker("app", UiBlocker("job", 900s));
  Sweep();
  ASSERT_FALSE(deferrals_->deferralOf("app")) << "listed again: dropped, its clear owed";
  ASSERT_TRUE(deferrals_->hasDeferrals());
  // Parking "app" again cancels the clear still owed; sent later, it would wipe the status of the
  // new record.
  deferrals_->deferDelistedStopWithBlocker("app", UiBlocker("job", 900s));
  UiBusy("job");
  runtime_.ClearRequests();
  // "app" is left out of the roster so that its removal stands, and "ui" is busy so that the stop
  // stays blocked: the sweep only refreshes the status.
  Sweep({"ui"});
  EXPECT_TRUE(runtime_.Requests("clear_pending_upgrade").empty());
  EXPECT_THAT(runtime_.Actions(), ElementsAre("set autostart-removal"));
}

// Callers work on copies, which a later change of intent makes stale. Here the copy has id-1 and
// the stored record id-2, so refreshing, applying and clearing with the copy must do nothing, not
// even send a request.
TEST_F(DeferralsTest, AStaleCopyLeavesTheStoredRecordAlone) {
  RunAppWithDependent({"1.1", "1.2"});
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  const pendingDeferral stale = *deferrals_->deferralOf("app");
  ASSERT_EQ(Defer("1.2"), true);
  const pendingDeferral stored = *deferrals_->deferralOf("app");

  EXPECT_EQ(deferrals_->refreshDeferralBlocker(stale, UiBlocker("critical-job", 14400s)), stale);
  EXPECT_EQ(*deferrals_->deferralOf("app"), stored);
  EXPECT_FALSE(deferrals_->deferralMatches("app", stale.DeferralID));
  runtime_.SetIdle("ui");
  runtime_.ClearRequests();
  deferrals_->applyDeferral(stale);
  deferrals_->clearDeferralIfMatch("app", stale.DeferralID);
  EXPECT_TRUE(runtime_.Requests().empty());
  EXPECT_EQ(*deferrals_->deferralOf("app"), stored);
}

// A record left from 1.1 must move to 1.2 together with the direct upgrade. Otherwise the sweep
// would find 1.2 running, take it for something other than its target, and carry out the older
// 1.1.
TEST_F(DeferralsTest, ADirectUpgradeRetargetsAnOlderRecordSoTheSweepDoesNotDowngrade) {
  RunAppWithDependent({"1.1", "1.2"});
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  // The catalog has moved on to 1.2 by the time nothing is busy any more.
  runtime_.SetIdle("ui");
  runtime_.ClearRequests();
  ASSERT_TRUE(upgradeRunningPlugin(*deferrals_, installer_, "app", "1.1", "1.2", {}));
  EXPECT_EQ(IdOf("app"), "id-2");
  Sweep();
  // Covers the call and the sweep together: a single restart, straight to 1.2.
  EXPECT_THAT(runtime_.Actions(), ElementsAre("stop", "start 1.2", "clear_pending_upgrade"));
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.2");
  EXPECT_FALSE(deferrals_->hasDeferrals());
}

// The writers share a mutex that plays the manager's reconcile lock, while hasDeferrals is asked
// without it and relies on the tables' own lock alone.
TEST_F(DeferralsTest, SweepsHasDeferralsAndWritersRunAtOnce) {
  RunAppWithDependent();
  UiBusy("job");
  base::Mutex reconcile_mu;
  base::TaskGroup tasks;
  tasks.Go("upgrades", [&] {
    // Alternates between an upgrade and a target equal to the running version, so that writes to
    // the record of "app" mix with the sweeps.
    for (int i = 0; i < 30; ++i) {
      base::MutexLock lock(reconcile_mu);
      (void)Defer(i % 2 == 0 ? "1.1" : "1.0");
    }
  });
  tasks.Go("delisting-and-sweeps", [&] {
    for (int i = 0; i < 30; ++i) {
      base::MutexLock lock(reconcile_mu);
      deferrals_->deferDelistedStopWithBlocker("ui", UiBlocker("job", 900s));
      // "ui" is not in the roster and stays busy, so its parked stop is neither dropped nor
      // carried out, however the tasks interleave. That makes the result below certain.
      Sweep({"app"});
    }
  });
  tasks.Go("pending-checks", [&] {
    // Asked without the reconcile lock, as the workload-idle listener does.
    for (int i = 0; i < 2000; ++i)
      (void)deferrals_->hasDeferrals();
  });
  tasks.Wait();
  ASSERT_TRUE(deferrals_->deferralOf("ui"));
  EXPECT_TRUE(deferrals_->deferralOf("ui")->RemovalRequested) << "ui stays busy";
  EXPECT_EQ(runtime_.RunningVersion("ui"), "1.0");
}

// Dropping works by id as well: the second call finds no matching record and logs nothing. The
// clear succeeds within the drop, which is why nothing is left for a sweep.
TEST_F(DeferralsTest, AWithdrawnTargetIsDroppedWithItsRecordAndNeverCarriedOut) {
  RunAppWithDependent();
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  const pendingDeferral parked = *deferrals_->deferralOf("app");
  runtime_.ClearRequests();
  deferrals_->dropParkedUpgrade(parked, "withdrawn");
  deferrals_->dropParkedUpgrade(parked, "withdrawn");
  EXPECT_FALSE(deferrals_->hasDeferrals());
  EXPECT_EQ(records_->RecordsOf("parked upgrade dropped").size(), 1u);
  EXPECT_EQ(Attr("parked upgrade dropped", "target_version"), "1.1");
  EXPECT_EQ(Attr("parked upgrade dropped", "running_version"), "1.0");
  EXPECT_EQ(Attr("parked upgrade dropped", "reason"), "withdrawn");
  EXPECT_EQ(ParkedTarget("app"), "<none>");
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");

  // Idle now, or told to go ahead with the old copy: nothing is carried out.
  runtime_.SetIdle("ui");
  // With "ui" idle this sweep would carry out the upgrade if the record were still there. The one
  // action listed afterwards is the clear sent by the drop.
  Sweep();
  deferrals_->applyDeferral(parked);
  EXPECT_THAT(runtime_.Actions(), ElementsAre("clear_pending_upgrade"));
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
}

// A restored record is only a memory: the catalog may have changed while no agent ran, so it takes
// a new check to make it a parked change again. What is kept by then is the id and the start of
// the deadline, so that restarting the agent does not prolong the wait.
TEST_F(DeferralsTest, TheNextAgentTakesUpAParkedUpgradeOnlyOnceACheckParksItAgain) {
  RunAppWithDependent();
  UiBusy("job");
  const int64_t t0 = WallUnix();
  ASSERT_EQ(Defer("1.1"), true);
  const pendingDeferral first = *deferrals_->deferralOf("app");

  // The agent stops; the next one finds the record and nothing parked.
  auto next = NewDeferrals();
  next->restoreParkedUpgrades();
  EXPECT_FALSE(next->hasDeferrals());
  // With nothing busy, a record that counted as parked would be carried out at once, so the empty
  // list of actions shows that it does not.
  runtime_.SetIdle("ui");
  runtime_.ClearRequests();
  next->sweepDeferrals({"app", "ui"});
  next->applyDeferral(first);
  EXPECT_THAT(runtime_.Actions(), ElementsAre()) << "nothing acts on it before a check";

  // A check parks the same upgrade again: the same intent, its deadline from the first block.
  AdvanceWall(300s);
  UiBusy("job");
  ASSERT_EQ(next->maybeDeferUpgrade("app", "1.0", "1.1"), true);
  EXPECT_EQ(next->deferralOf("app")->DeferralID, first.DeferralID);
  EXPECT_EQ(LastPushedDeadline(), t0 + 900);
  // The check parked the upgrade, which took the record out of the restored ones, so discarding
  // the rest must spare its file.
  next->discardRestoredParkedUpgrades();
  EXPECT_EQ(ParkedTarget("app"), "1.1") << "taken up, not dropped";

  // Another restart, and a check that parks nothing (1.1 was withdrawn, or it runs by now).
  auto third = NewDeferrals();
  third->restoreParkedUpgrades();
  // Nothing was parked between the two calls, so the record is still unclaimed: its file is
  // removed and the pointer stays on 1.0.
  third->discardRestoredParkedUpgrades();
  EXPECT_EQ(ParkedTarget("app"), "<none>");
  EXPECT_EQ(Attr("parked upgrade of an earlier run dropped", "target_version"), "1.1");
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
}

// A restored record decides the id and the deadline of a later upgrade, so one that others could
// have written, that is reached through a link or has a second name, or that does not describe an
// upgrade is passed over. Each is logged once, and parking goes on with a fresh id.
TEST_F(DeferralsTest, ARecordTheAgentDidNotWriteIsIgnored) {
  RunAppWithDependent();
  pendingDeferral planted;
  planted.DeferralID = "planted";
  planted.Plugin = "app";
  planted.RunningVersion = "1.0";
  planted.TargetVersion = "1.1";
  const std::filesystem::path file =
      std::filesystem::path(store_.path()) / "app" / std::string(kParkedUpgradeFile);
  // Encoded before the cases run, because the last of them changes the record it was made from.
  const std::string good = *encodeParkedUpgrade(planted);
  const struct {
    std::string name;
    std::function<void()> plant;
  } cases[] = {
      {"writable by others",
       [&] {
         ASSERT_TRUE(writeParkedUpgrade(file.parent_path().string(), good));
         std::filesystem::permissions(file, std::filesystem::perms::others_write,
                                      std::filesystem::perm_options::add);
       }},
      {"a link",
       [&] {
         const std::filesystem::path real = file.parent_path() / "elsewhere.json";
         std::ofstream(real) << good;
         std::filesystem::create_symlink(real, file);
       }},
      {"a second name",
       [&] {
         // The content and permissions are those of a proper record; only the second directory
         // entry for the same file makes it unacceptable. An old entry is removed first, since a
         // hard link cannot be created over an existing name.
         ASSERT_TRUE(writeParkedUpgrade(file.parent_path().string(), good));
         const std::filesystem::path other = file.parent_path() / "other-name.json";
         std::filesystem::remove(other);
         std::filesystem::create_hard_link(file, other);
       }},
      {"not a record", [&] { std::ofstream(file) << "{\"deferral_id\":7}"; }},
      {"no upgrade",
       [&] {
         // Target and running version are equal: the text decodes as a record, but there is
         // nothing to upgrade.
         planted.TargetVersion = "1.0";
         ASSERT_TRUE(
             writeParkedUpgrade(file.parent_path().string(), *encodeParkedUpgrade(planted)));
       }},
  };
  UiBusy("job");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case planted or its upgrade wrote; for a link this takes away the
    // link itself and not the file it points to. The link and the plain write both need the name
    // free.
    std::filesystem::remove(file);
    c.plant();
    const std::size_t ignored = records_->RecordsOf("parked upgrade record ignored").size();
    auto next = NewDeferrals();
    next->restoreParkedUpgrades();
    EXPECT_EQ(records_->RecordsOf("parked upgrade record ignored").size(), ignored + 1);
    ASSERT_EQ(next->maybeDeferUpgrade("app", "1.0", "1.1"), true);
    // The id tells whether the planted record was taken up, since adopting a record means taking
    // over its id.
    EXPECT_NE(next->deferralOf("app")->DeferralID, "planted");
  }
}

// After a rollback the old version runs while the pointer still names the failed target, and a
// restart would start that target. The pointer is therefore owed and written later, but only while
// it still is the rollback's to correct.
TEST_F(DeferralsTest, APointerARollbackCouldNotPutBackIsWrittenOnceThereIsRoom) {
  RunAppWithDependent();
  // startWithRollback expects the plugin to be stopped already, as it is in the middle of a
  // switch.
  runtime_.Exit("app");
  // As the switch to 1.1 leaves it, with no room for a pointer's new text: a directory stands
  // where it would go.
  store_.SetPointer("app", shared::kActiveVersionFile, "1.1");
  const std::filesystem::path blocked = std::filesystem::path(store_.path()) / "app" /
                                        (std::string(shared::kActiveVersionFile) + ".tmp");
  std::filesystem::create_directories(blocked);
  runtime_.FailStartOf("1.1");
  // Reports failure although 1.0 runs again: the result is about the target, not about the plugin
  // being up.
  ASSERT_FALSE(deferrals_->startWithRollback("app", "1.1", "1.0"));
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.0");
  EXPECT_TRUE(records_->Has("failed to restore active version pointer during rollback"));
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.1");
  // A repair that fails must keep the debt, or the later call with room would have nothing to
  // write.
  deferrals_->repairRolledBackPointers();
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.1") << "still no room";

  std::filesystem::remove(blocked);
  deferrals_->repairRolledBackPointers();
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(Attr("active version pointer restored after rollback", "version"), "1.0");
  // Nothing is owed any more.
  store_.SetPointer("app", shared::kActiveVersionFile, "1.1");
  deferrals_->repairRolledBackPointers();
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.1");

  // Owed again, but another version has started since: its start named it.
  std::filesystem::create_directories(blocked);
  runtime_.Exit("app");
  ASSERT_FALSE(deferrals_->startWithRollback("app", "1.1", "1.0"));
  // There is room again, so the pointer stays on 1.1 because 1.2 runs and not because a write
  // failed. A version other than the one rolled back to ends the debt.
  std::filesystem::remove(blocked);
  runtime_.Exit("app");
  runtime_.Run("app", "1.2");
  deferrals_->repairRolledBackPointers();
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(records_->RecordsOf("active version pointer restored after rollback").size(), 1u);
}

// The debt holds both the version to restore and the target that failed. As soon as the pointer
// names anything else, or is gone, somebody else has decided about it, and writing the old version
// would undo that decision.
TEST_F(DeferralsTest, ARollbackDebtEndsOnceThePointerNoLongerNamesTheFailedTarget) {
  RunAppWithDependent({"1.1", "1.2"});
  const std::filesystem::path app = std::filesystem::path(store_.path()) / "app";
  const std::filesystem::path blocked = app / (std::string(shared::kActiveVersionFile) + ".tmp");
  runtime_.FailStartOf("1.1");
  // The switch to 1.1 has named it, and there is no room for the way back; 1.0 runs again and
  // then stops.
  const auto owe = [&] {
    runtime_.Exit("app");
    store_.SetPointer("app", shared::kActiveVersionFile, "1.1");
    std::filesystem::create_directories(blocked);
    ASSERT_FALSE(deferrals_->startWithRollback("app", "1.1", "1.0"));
    ASSERT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.1");
    std::filesystem::remove(blocked);
    runtime_.Exit("app");
  };

  // A later pass installed 1.2 for the stopped plugin: its pointer stands.
  owe();
  store_.SetPointer("app", shared::kActiveVersionFile, "1.2");
  deferrals_->repairRolledBackPointers();
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.2");
  // Brings back the very pointer the debt was about. It stays, which proves that the debt was
  // dropped and not merely passed over while 1.2 was named.
  store_.SetPointer("app", shared::kActiveVersionFile, "1.1");
  deferrals_->repairRolledBackPointers();
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.1") << "nothing owed any more";

  // The plugin's directory has gone: nothing to put back, now or once it is installed again.
  owe();
  std::filesystem::remove_all(app);
  deferrals_->repairRolledBackPointers();
  // The second call shows that the debt ended with the first; one kept for a plugin without a
  // directory would be tried and logged at every pass.
  deferrals_->repairRolledBackPointers();
  EXPECT_FALSE(records_->Has("active version pointer still not restored"));
  RunAppWithDependent({"1.1"});
  runtime_.Exit("app");
  // Installed again, stopped, and its pointer on the failed target: everything a repair looks for
  // is there except the debt itself.
  store_.SetPointer("app", shared::kActiveVersionFile, "1.1");
  deferrals_->repairRolledBackPointers();
  EXPECT_EQ(store_.Pointer("app", shared::kActiveVersionFile), "1.1");
  EXPECT_FALSE(records_->Has("active version pointer restored after rollback"));
}

// Times read from disk cannot be taken as they stand. A first block in the future is brought back
// to now: one written as now + 86400 would put the deadline at now + 87300, but it becomes now +
// 900. In the second case start and cap are both near the largest 64-bit number, and their sum
// must not wrap round.
TEST_F(DeferralsTest, ARestoredRecordNeverPutsTheDeadlineOutOfReach) {
  RunAppWithDependent();
  const int64_t now_unix = WallUnix();
  pendingDeferral left;
  left.DeferralID = "earlier";
  left.Plugin = "app";
  left.RunningVersion = "1.0";
  left.TargetVersion = "1.1";
  left.Class = "job";
  const struct {
    std::string name;
    std::chrono::nanoseconds bounded_at, cap;
  } cases[] = {
      // The wall clock has stepped back a day since the earlier run wrote it.
      {"a first block later than now", std::chrono::seconds(now_unix + 86400), 900s},
      {"numbers whose sum leaves the clock's range",
       std::chrono::nanoseconds(std::numeric_limits<int64_t>::max() - 1),
       std::chrono::nanoseconds(std::numeric_limits<int64_t>::max() - 1)},
  };
  UiBusy("job");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    left.BoundedAt = WallTime(std::chrono::duration_cast<WallTime::duration>(c.bounded_at));
    left.boundedCap = c.cap;
    ASSERT_TRUE(writeParkedUpgrade((std::filesystem::path(store_.path()) / "app").string(),
                                   *encodeParkedUpgrade(left)));
    auto next = NewDeferrals();
    next->restoreParkedUpgrades();
    ASSERT_EQ(next->maybeDeferUpgrade("app", "1.0", "1.1"), true);
    // The record is still adopted under its id; only its times are corrected.
    EXPECT_EQ(next->deferralOf("app")->DeferralID, "earlier") << "taken up";
    EXPECT_EQ(LastPushedDeadline(), now_unix + 900) << "counted from now at the latest";
    // Exactly the corrected deadline. "ui" stays busy, so the upgrade goes through because of the
    // cap.
    AdvanceWall(900s);
    runtime_.ClearRequests();
    next->sweepDeferrals({"app", "ui"});
    EXPECT_THAT(runtime_.Actions(),
                ElementsAre("set upgrade", "stop", "start 1.1", "clear_pending_upgrade"));
    runtime_.Exit("app");
    runtime_.Run("app", "1.0");
    store_.SetPointer("app", shared::kActiveVersionFile, "1.0");
    // Moves the clock back by the 900 seconds just spent, since the next case compares with the
    // same now_unix.
    AdvanceWall(std::chrono::seconds(now_unix - WallUnix()));
  }
}

// The file follows the record but does not hold it up: the upgrade is parked and carried out
// whether or not the file can be written. What failed is tried again at each sweep and counts as
// work for hasDeferrals, even without a record.
TEST_F(DeferralsTest, ARecordThatCouldNotBeWrittenOrRemovedIsTriedAgainAtTheNextSweep) {
  RunAppWithDependent();
  const std::filesystem::path app = std::filesystem::path(store_.path()) / "app";
  const std::filesystem::path file = app / std::string(kParkedUpgradeFile);
  // A directory where the record's new text would go: no write gets through, not even root's.
  const std::filesystem::path blocked = app / (std::string(kParkedUpgradeFile) + ".tmp");
  std::filesystem::create_directories(blocked);
  UiBusy("job");
  ASSERT_EQ(Defer("1.1"), true);
  EXPECT_EQ(ParkedTarget("app"), "<none>");
  EXPECT_EQ(records_->RecordsOf("parked upgrade record not updated").size(), 1u);
  // This sweep tries the write again and fails for the same text, so it adds no second log record.
  Sweep();
  EXPECT_EQ(records_->RecordsOf("parked upgrade record not updated").size(), 1u)
      << "told once for the same text";
  std::filesystem::remove(blocked);
  Sweep();
  EXPECT_EQ(ParkedTarget("app"), "1.1") << "the unchanged record is written once there is room";

  // Its removal fails (a directory stands at its name) as the upgrade is carried out.
  std::filesystem::remove(file);
  // The directory is given an entry so that it cannot be removed as an empty one, which makes the
  // removal of the record fail.
  std::filesystem::create_directories(file / "in-the-way");
  runtime_.SetIdle("ui");
  Sweep();
  EXPECT_EQ(runtime_.RunningVersion("app"), "1.1");
  EXPECT_FALSE(deferrals_->deferralOf("app"));
  EXPECT_TRUE(deferrals_->hasDeferrals()) << "the sweeps go on while the record is owed";
  // Still the record of the upgrade just carried out, once the directory has gone.
  std::filesystem::remove_all(file);
  // Puts a file of the finished upgrade back where the directory stood. Left there, it would be
  // read by the next agent as an upgrade still waiting.
  pendingDeferral stale;
  stale.DeferralID = "id-1";
  stale.Plugin = "app";
  stale.RunningVersion = "1.0";
  stale.TargetVersion = "1.1";
  ASSERT_TRUE(writeParkedUpgrade(app.string(), *encodeParkedUpgrade(stale)));
  // No record is parked any more; the sweep acts only because the removal is still owed, and once
  // that is done nothing is left.
  Sweep();
  EXPECT_EQ(ParkedTarget("app"), "<none>") << "removed at the next sweep";
  EXPECT_FALSE(deferrals_->hasDeferrals());
}

// Separates two reasons for finding no records: a store directory that does not exist yet is
// normal and stays silent, while a path that exists but cannot be listed is told at WARN.
TEST_F(DeferralsTest, AStoreThatCannotBeListedAtStartIsToldOnce) {
  const std::filesystem::path plain = std::filesystem::path(store_.path()) / "plain-file";
  std::ofstream(plain) << "not a directory\n";
  // Uses its own instance, because the fixture's store is a proper directory; the hooks keep their
  // defaults, as restoring needs neither the test clock nor its ids.
  UpgradeDeferrals missing(bus_, (std::filesystem::path(store_.path()) / "none").string(), logger_);
  missing.restoreParkedUpgrades();
  EXPECT_FALSE(records_->Has("parked upgrade records not read")) << "no store yet: nothing parked";

  UpgradeDeferrals unlisted(bus_, plain.string(), logger_);
  unlisted.restoreParkedUpgrades();
  const auto told = records_->RecordsOf("parked upgrade records not read");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, logging::kLevelWarn);
  EXPECT_THAT(logging::testing::AttrText(told[0], "error").value_or(""),
              HasSubstr("not a directory"));
}

}  // namespace
}  // namespace belmoric::plugin_manager
