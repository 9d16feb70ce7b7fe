/*
 * Drives ReconcilePass over a temporary plugin store and checks what one pass does about a roster
 * that differs from what runs. A test sets the fake running state and the live roster first, then
 * calls checkAndStartMissing, because the pass reads both while it runs. The outcome is read from
 * four places: the calls recorded by RecordingSteps, the start requests that FakeControl saw on
 * the bus, the log records, and the names left in the autostart tracking. Recorded calls
 * accumulate within a test, so expectations after a second pass cover both passes.
 */
#include "internal/modules/plugin_manager/reconcile_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/config/config.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_manager/catalog_check.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "internal/modules/plugin_manager/testing/fake_control.h"
#include "internal/modules/plugin_manager/testing/recording_steps.h"
#include "internal/modules/plugin_manager/testing/repo_environment.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Names = std::vector<std::string>;

// Passes over a store installed from a real signed repository ("gadget" is offered but not
// installed), with the live "agent.plugins" in the settings store, the plugin runtime's
// "start_all_ordered" on the real bus and the other operations recorded.
class ReconcilePassTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object exists, which matters because the `repository_` member is
  // initialised through `env_`. The one dependency edge, web on store, is what the start-order and
  // closure expectations rest on.
  static void SetUpTestSuite() {
    env_ = new testing::RepoEnvironment({{.name = "store", .version = "1.0"},
                                         {.name = "web", .version = "2.0", .requires_ = {"store"}},
                                         {.name = "auditor", .version = "1.0"},
                                         {.name = "gadget", .version = "1.0"}});
  }
  static void TearDownTestSuite() { delete env_; }

  // Brings the store to the state most tests begin from: three plugins installed at their latest
  // version, each with an active-version pointer, and all three known to the tracking.
  void SetUp() override {
    ASSERT_TRUE(config::LoadAgent(scratch_.File("belmoric.conf")));
    auto catalog = repository_->fetchVerifiedRepoIndex(base::Context::Background());
    ASSERT_TRUE(catalog) << catalog.error().Message();
    for (const std::string name : {"store", "web", "auditor"}) {
      auto latest = catalog->LatestVersionInfo(name, "linux_amd64");
      // Each version gets its own directory below its plugin's, for example `web/2.0`; tests that
      // break or copy a manifest rely on this layout.
      ASSERT_TRUE(installer_->downloadVersionToDir(
          name, latest->Version, latest->Entry, (store_.path() / name / latest->Version).string()));
      // The pointer, not the mere presence of a version directory, names the active version; the
      // on-demand test below switches auditor to another version by rewriting it.
      ASSERT_TRUE(shared::WriteVersionPointer((store_.path() / name).string(),
                                              shared::kActiveVersionFile, latest->Version));
    }
    // The tracking starts with all three names, so leaving one out of the live roster later makes
    // it a delisted plugin rather than an unknown one.
    tracking_->initAutostartTracking(kStartRoster);
    ASSERT_TRUE(control_.served());
  }

  // Changes the setting that the pass reads through `liveAgentPlugins`. It has to be called before
  // the pass under test, since the roster handed over in Parts is only the start-time one.
  void SetLiveRoster(const Names& names) {
    ASSERT_TRUE(config::Set("agent.plugins", nlohmann::json(names)));
  }

  // Reads the attribute from the first record with this message. Without such a record the result
  // is nullopt, so a comparison fails cleanly instead of indexing an empty vector.
  std::optional<std::string> Attr(std::string_view message, std::string_view key) const {
    auto found = records_->RecordsOf(message);
    if (found.empty()) return std::nullopt;
    return logging::testing::AttrText(found[0], key);
  }

  // Deliberately not in name order, which lets the expectations tell roster order (store, web,
  // auditor) from the sorted order of the tracking (auditor, store, web).
  const Names kStartRoster{"store", "web", "auditor"};
  static testing::RepoEnvironment* env_;
  base::testing::TempDir scratch_;
  base::testing::TempDir store_;
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  std::shared_ptr<PluginRepository> repository_ = env_->Repository(records_);
  std::shared_ptr<PluginInstaller> installer_ = std::make_shared<PluginInstaller>(
      store_.path().string(), repository_, logging::Logger(records_));
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  // Takes a reference to the bus and therefore has to be declared after `bus_`.
  testing::FakeControl control_{*bus_};
  std::shared_ptr<testing::RecordingSteps> steps_ = std::make_shared<testing::RecordingSteps>();
  ReconcileLock reconcile_lock_;
  std::shared_ptr<AutostartTracking> tracking_ = std::make_shared<AutostartTracking>();
  // The pass's parts here, ended with `work`.
  ReconcilePass::Parts Parts(base::Context work = base::Context::Background()) {
    return {.bus = bus_,
            .plugin_dir = store_.path().string(),
            .start_roster = kStartRoster,
            .reconcile_lock = reconcile_lock_,
            .steps = steps_,
            .tracking = tracking_,
            .live_roster = liveAgentPlugins,
            .logger = logging::Logger(records_),
            .work = std::move(work)};
  }
  // Declared last because Parts() reads the bus, the store, the lock, the steps, the tracking and
  // the log handler, and members are initialised in declaration order. Moving it up would hand the
  // pass members that are not constructed yet.
  ReconcilePass pass_{Parts()};
};

testing::RepoEnvironment* ReconcilePassTest::env_ = nullptr;

// auditor is in the tracking and running but no longer listed, and nothing blocks it, so a single
// pass stops it and drops it from the tracking.
TEST_F(ReconcilePassTest, AnIdleDelistedPluginIsStoppedAndForgotten) {
  steps_->SetRunning({{"store", "1.0"}, {"web", "2.0"}, {"auditor", "1.0"}});
  SetLiveRoster({"store", "web"});
  pass_.checkAndStartMissing(kTriggerAutostartChanged);

  EXPECT_EQ(Attr("checking for plugin updates", "trigger"), "autostart list changed");
  EXPECT_EQ(Attr("stopping delisted autostart plugin", "plugin"), "auditor");
  // The whole call sequence is pinned: the catalog check precedes the version queries, the blocker
  // is evaluated before the stop, and the sweep and the janitor close the pass. The sweep gets the
  // live roster without auditor.
  EXPECT_THAT(steps_->Calls(),
              ElementsAre("check [store web]", "version? store", "version? web", "running? auditor",
                          "evaluate auditor", "stop auditor", "sweep [store web]", "janitor"));
  EXPECT_THAT(tracking_->autostartSeen(), ElementsAre("store", "web"));
  // store and web both report a version, so nothing is missing and no start is requested.
  EXPECT_TRUE(control_.Requests("start_all_ordered").empty());
}

TEST_F(ReconcilePassTest, ABusyDelistedPluginIsParkedAndStoppedByALaterPass) {
  steps_->SetRunning({{"store", "1.0"}, {"web", "2.0"}, {"auditor", "1.0"}});
  // The blocking workload belongs to auditor itself, which is why the recorded call names auditor
  // twice: once as the plugin to stop and once as the one it waits for.
  steps_->SetBlocker("auditor", std::optional(restartBlocker{.Plugin = "auditor",
                                                             .Class = "job",
                                                             .Detail = "nightly export",
                                                             .Cap = std::chrono::seconds(900)}));
  SetLiveRoster({"store", "web"});
  pass_.checkAndStartMissing(kTriggerPeriodic);
  EXPECT_THAT(steps_->CallsOf("defer"), ElementsAre("defer auditor behind auditor"));
  EXPECT_THAT(steps_->CallsOf("stop"), IsEmpty());
  // Staying in the tracking is what lets the second pass recognise auditor as delisted again;
  // forgetting it at this point would leave it running for good as far as the pass is concerned.
  EXPECT_THAT(tracking_->autostartSeen(), Contains("auditor"));

  steps_->SetBlocker("auditor", std::optional<restartBlocker>{});
  pass_.checkAndStartMissing(kTriggerPeriodic);
  // One entry over both passes: the first pass parked the stop and the second carried it out.
  EXPECT_THAT(steps_->CallsOf("stop"), ElementsAre("stop auditor"));
  EXPECT_THAT(tracking_->autostartSeen(), Not(Contains("auditor")));
}

// Since auditor does not run, there is no workload to ask about and nothing to stop, and the pass
// only removes the name from the tracking.
TEST_F(ReconcilePassTest, AStoppedDelistedPluginIsForgottenWithoutAStop) {
  steps_->SetRunning({{"store", "1.0"}, {"web", "2.0"}});
  SetLiveRoster({"store", "web"});
  pass_.checkAndStartMissing(kTriggerAutostartChanged);
  EXPECT_THAT(steps_->CallsOf("evaluate"), IsEmpty());
  EXPECT_THAT(steps_->CallsOf("stop"), IsEmpty());
  EXPECT_THAT(tracking_->autostartSeen(), ElementsAre("store", "web"));
}

// Two plugins are delisted and both fail, in different ways: auditor's stop request fails, and
// web's blocker cannot be determined at all.
TEST_F(ReconcilePassTest, DelistedPluginsAreTakenInNameOrderAndFailedStopsStayMembers) {
  steps_->SetRunning({{"store", "1.0"}, {"web", "2.0"}, {"auditor", "1.0"}});
  // An error here is not the same as "no blocker". The pass cannot tell whether a dependent is
  // busy, so it leaves web running.
  steps_->SetBlocker("web", base::Fail(base::Error("manifest of web unreadable")));
  steps_->FailStopOf("auditor");
  SetLiveRoster({"store"});
  pass_.checkAndStartMissing(kTriggerAutostartChanged);

  // auditor comes before web although the start roster lists web first. The failed stop of auditor
  // does not keep web from being examined.
  EXPECT_THAT(steps_->CallsOf("evaluate"), ElementsAre("evaluate auditor", "evaluate web"));
  EXPECT_THAT(steps_->CallsOf("stop"), ElementsAre("stop auditor"));
  EXPECT_EQ(Attr("delisted plugin stop failed", "plugin"), "auditor");
  EXPECT_EQ(Attr("delisted plugin stop failure details", "error"), "stop request timed out");
  EXPECT_EQ(Attr("delisted plugin stop deferred for safety", "plugin"), "web");
  EXPECT_EQ(Attr("delisted plugin dependency failure details", "error"),
            "manifest of web unreadable");
  // Both delisted names remain beside store, so a later pass can try them again.
  EXPECT_THAT(tracking_->autostartSeen(), ElementsAre("auditor", "store", "web"));
}

// With an empty live list the pass falls back to `start_roster`, so an emptied setting does not
// delist, and thereby stop, all plugins.
TEST_F(ReconcilePassTest, AnEmptyListKeepsTheStartTimeRoster) {
  steps_->SetRunning({{"store", "1.0"}, {"web", "2.0"}, {"auditor", "1.0"}});
  SetLiveRoster({});
  pass_.checkAndStartMissing(kTriggerAutostartChanged);
  EXPECT_THAT(steps_->CallsOf("check"), ElementsAre("check [store web auditor]"));
  // No name is delisted under the fallback roster, so the running state of a delisted candidate is
  // not asked for.
  EXPECT_THAT(steps_->CallsOf("running?"), IsEmpty());
  EXPECT_THAT(steps_->CallsOf("sweep"), ElementsAre("sweep [store web auditor]"));
  EXPECT_TRUE(control_.Requests("start_all_ordered").empty());
  EXPECT_THAT(tracking_->autostartSeen(), ElementsAre("auditor", "store", "web"));
}

TEST_F(ReconcilePassTest, ABrokenManifestBlocksEveryStartAndStopOfThePass) {
  // web is missing and auditor delisted: both would change, neither may.
  steps_->SetRunning({{"store", "1.0"}, {"auditor", "1.0"}});
  // Opening the stream truncates the installed manifest, and the unclosed bracket makes the new
  // text invalid YAML. The temporary stream is destroyed at the end of the statement, so the text
  // is on disk before the pass reads it.
  std::ofstream(store_.path() / "web" / "2.0" / "manifest.yaml") << "plugin_name: [";
  SetLiveRoster({"store", "web"});
  pass_.checkAndStartMissing(kTriggerDelayed);

  EXPECT_EQ(Attr("plugin autostart roster rejected", "trigger"), "delayed upgrade check");
  // Only the prefix is compared, because the text after it comes from reading the manifest.
  EXPECT_THAT(Attr("plugin autostart roster validation details", "error").value_or(""),
              StartsWith("running plugin dependency graph for web: manifest missing or invalid: "));
  EXPECT_TRUE(control_.Requests("start_all_ordered").empty());
  // The delisted step is skipped as a whole: it does not even ask whether auditor runs.
  EXPECT_THAT(steps_->CallsOf("running?"), IsEmpty());
  EXPECT_THAT(steps_->CallsOf("stop"), IsEmpty());
  EXPECT_THAT(tracking_->autostartSeen(), Contains("auditor"));
  // The sweep and the janitor do not depend on a valid roster and still run.
  EXPECT_THAT(steps_->CallsOf("sweep"), ElementsAre("sweep [store web]"));
  EXPECT_THAT(steps_->CallsOf("janitor"), ElementsAre("janitor"));
}

// gadget is listed but absent from the store. The rejection carries the recorded install failure
// instead of the bare "no installed version found" that the closure check gives for a name without
// a version.
TEST_F(ReconcilePassTest, ARosterPluginWhoseInstallFailedIsNamedWithThatFailure) {
  steps_->SetRunning({{"store", "1.0"}, {"web", "2.0"}});
  steps_->SetInstallFailure("gadget", base::Error("extract plugin package: not a bpkg archive"));
  SetLiveRoster({"store", "web", "gadget"});
  pass_.checkAndStartMissing(kTriggerPeriodic);

  const auto rejected = records_->RecordsOf("plugin autostart roster rejected");
  // Exactly one record is required, which also makes the indexing below valid.
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].level, logging::kLevelWarn);
  EXPECT_EQ(logging::testing::AttrText(rejected[0], "reason"),
            "a roster plugin's package could not be installed");
  EXPECT_EQ(logging::testing::AttrText(rejected[0], "error"),
            "plugin gadget could not be installed: extract plugin package: not a bpkg archive");
  EXPECT_TRUE(control_.Requests("start_all_ordered").empty());
  EXPECT_THAT(steps_->CallsOf("sweep"), ElementsAre("sweep [store web gadget]"));
}

TEST_F(ReconcilePassTest, OnceTheManagerStopsAPassTakesNoFurtherStep) {
  auto [work, stop] = base::WithCancel(base::Context::Background());
  // A separate pass is needed because the fixture's own pass runs under a background context that
  // cannot be cancelled.
  ReconcilePass pass(Parts(work));
  // The stop arrives while the check downloads; nothing runs, so the pass would start all three.
  SetLiveRoster(kStartRoster);
  // Cancels the work from inside the step and then fails the way an interrupted download does, so
  // the pass sees the stop between two of its steps.
  steps_->SetCatalogCheck([&stop](const Names&) -> base::Result<> {
    stop();
    return base::Fail(base::Error("download plugin package: context canceled"));
  });
  pass.checkAndStartMissing(kTriggerPeriodic);
  // Neither version queries nor the sweep nor the janitor follow the check.
  EXPECT_THAT(steps_->Calls(), ElementsAre("check [store web auditor]"));
  EXPECT_TRUE(control_.Requests("start_all_ordered").empty());
  // A failure caused by the manager's own stop is not reported as a failed upgrade check, unlike
  // the fetch failure in AFailedCatalogCheckStillReconcilesWhatIsInstalled.
  EXPECT_FALSE(records_->Has("plugin upgrade check failed"));

  pass.checkAndStartMissing(kTriggerPeriodic);
  pass.sweepDeferrals();
  EXPECT_EQ(steps_->Calls().size(), 1u) << "nor does a pass or sweep that begins after it";
}

TEST_F(ReconcilePassTest, ARosterPluginAddedIsInstalledAndStartedInOnePass) {
  // This test runs the real catalog check over the real repository, so gadget is in fact
  // downloaded and unpacked. `check` is captured by reference below and has to outlive the pass.
  const CatalogCheck check(bus_, repository_, installer_, logging::Logger(records_));
  steps_->SetCatalogCheck([&](const Names& roster) {
    return check.checkAndInstallPluginsWithBehavior(base::Context::Background(),
                                                    UpgradeBehavior::kUpgrade, roster);
  });
  // web runs without a reported version: it counts as missing and is asked for after store.
  steps_->SetRunning({{"web", ""}, {"auditor", "1.0"}});
  // The reply reports a partial success: two plugins started and one failed with its own reason.
  control_.SetStartReply(R"({"started":["store","web"],"failed":{"gadget":"exit status 1"}})");
  // gadget stands first here on purpose, so that the request below shows whether the roster order
  // or the resolved order is used.
  SetLiveRoster({"gadget", "store", "web", "auditor"});
  pass_.checkAndStartMissing(kTriggerAutostartChanged);

  // The install marker shows that the package was completely installed by the same pass that asks
  // for its start.
  EXPECT_TRUE(shared::HasInstallComplete((store_.path() / "gadget" / "1.0").string()));
  auto requests = control_.Requests("start_all_ordered");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].caller, "plugin_manager");
  // The order is the resolved one, with store ahead of web, which requires it, and gadget last
  // despite its place in the roster. auditor reports version 1.0 and is left out. Each name
  // carries the version to start, gadget's being the one just installed.
  EXPECT_EQ(requests[0].payload, R"({"ordered_names":["store","web","gadget"],)"
                                 R"("versions":{"gadget":"1.0","store":"1.0","web":"2.0"}})");
  EXPECT_EQ(Attr("starting missing autostart plugins", "plugins"), "[store web gadget]");
  // `started` is taken from the reply and not from the request, so gadget is missing here and gets
  // a record of its own with its reason.
  EXPECT_EQ(Attr("missing plugins started", "started"), "[store web]");
  EXPECT_EQ(Attr("missing plugins started", "failed_count"), "1");
  EXPECT_EQ(Attr("plugin failed to start", "plugin"), "gadget");
  EXPECT_EQ(Attr("plugin failed to start", "error"), "exit status 1");
  EXPECT_FALSE(records_->Has("plugin autostart roster rejected"));
  // gadget is tracked although its start failed: the tracking follows membership of the roster,
  // not success.
  EXPECT_THAT(tracking_->autostartSeen(), ElementsAre("auditor", "gadget", "store", "web"));
}

// During a restart delay the runtime has no instance of the plugin, but it is about to start one;
// a start now would reset the back-off and leave the scheduled restart to start it once more.
TEST_F(ReconcilePassTest, APluginWhoseRestartIsScheduledCountsAsPresent) {
  // store is left out of the running set, so only the scheduled restart set below keeps it from
  // counting as missing.
  steps_->SetRunning({{"web", "2.0"}, {"auditor", "1.0"}});
  steps_->SetRestartScheduled({"store"});
  SetLiveRoster(kStartRoster);
  pass_.checkAndStartMissing(kTriggerPeriodic);
  // The question is put only for store, since web and auditor already report a version.
  EXPECT_THAT(steps_->CallsOf("restart?"), ElementsAre("restart? store"));
  EXPECT_TRUE(control_.Requests("start_all_ordered").empty());
  EXPECT_FALSE(records_->Has("starting missing autostart plugins"));
  // A single pass clears the start failures exactly once, even when it has nothing to start.
  EXPECT_EQ(steps_->StartFailureClears(), 1) << "and each pass may retry held upgrades";
}

// A listed plugin whose active version starts on demand has been converted: the pass neither
// refuses the roster for it nor starts or stops it.
TEST_F(ReconcilePassTest, AListedPluginConvertedToOnDemandIsLeftToItsConversion) {
  // Builds version 2.0 from the installed 1.0. Without options, fs::copy takes the files directly
  // inside the directory but does not descend into subdirectories.
  const fs::path converted = store_.path() / "auditor" / "2.0";
  fs::copy(store_.path() / "auditor" / "1.0", converted);
  std::string manifest = testing::RepoEnvironment::Read(converted / "manifest.yaml");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{R"(start_mode: "autostart")",
                                                                     R"(start_mode: "on-demand")"},
                                 {R"(plugin_version: "1.0")", R"(plugin_version: "2.0")"}}) {
    // The assertion guards the replace below, which throws std::out_of_range when given npos as
    // its position. It also reports the manifest text if the expected wording is not there.
    ASSERT_NE(manifest.find(from), std::string::npos) << manifest;
    manifest.replace(manifest.find(from), from.size(), to);
  }
  std::ofstream(converted / "manifest.yaml") << manifest;
  ASSERT_TRUE(shared::WriteVersionPointer((store_.path() / "auditor").string(),
                                          shared::kActiveVersionFile, "2.0"));
  // The runtime still reports auditor 1.0 while the pointer already names 2.0, the state in the
  // middle of a conversion.
  steps_->SetRunning({{"store", "1.0"}, {"web", "2.0"}, {"auditor", "1.0"}});
  SetLiveRoster(kStartRoster);
  pass_.checkAndStartMissing(kTriggerPeriodic);
  EXPECT_FALSE(records_->Has("plugin autostart roster rejected"));
  EXPECT_THAT(steps_->CallsOf("stop"), IsEmpty());
  EXPECT_TRUE(control_.Requests("start_all_ordered").empty());
  EXPECT_THAT(tracking_->autostartSeen(), Contains("auditor"));
}

// web is missing, so the pass sends a start request, and that request fails. The delisted auditor
// must survive, because stops come only after a start step that succeeded.
TEST_F(ReconcilePassTest, AFailedStartRequestStopsNothing) {
  control_.FailStarts("runtime busy");
  steps_->SetRunning({{"store", "1.0"}, {"auditor", "1.0"}});
  SetLiveRoster({"store", "web"});
  pass_.checkAndStartMissing(kTriggerAutostartChanged);

  // One request and no retry within the pass.
  EXPECT_EQ(control_.Requests("start_all_ordered").size(), 1u);
  // A failed start request is logged through the same details record as an invalid roster; the
  // error text tells the two apart.
  EXPECT_THAT(Attr("plugin autostart roster validation details", "error").value_or(""),
              AllOf(StartsWith("start_all_ordered failed: "), HasSubstr("runtime busy")));
  EXPECT_THAT(steps_->CallsOf("running?"), IsEmpty());
  EXPECT_THAT(tracking_->autostartSeen(), Contains("auditor"));
  EXPECT_THAT(steps_->CallsOf("janitor"), ElementsAre("janitor"));
}

// An unreachable repository costs the pass its upgrades only. store is installed but not running,
// so it is still started from the version on disk.
TEST_F(ReconcilePassTest, AFailedCatalogCheckStillReconcilesWhatIsInstalled) {
  steps_->SetCatalogCheck(
      [](const Names&) { return base::Fail(base::Error("failed to fetch repo index: refused")); });
  steps_->SetRunning({{"web", "2.0"}, {"auditor", "1.0"}});
  SetLiveRoster(kStartRoster);
  pass_.checkAndStartMissing(kTriggerPeriodic);

  EXPECT_EQ(Attr("plugin upgrade check failed", "trigger"), "periodic upgrade check");
  EXPECT_EQ(Attr("plugin upgrade check failed", "error"), "failed to fetch repo index: refused");
  // An assertion rather than an expectation, because the next statement indexes the first request.
  ASSERT_EQ(control_.Requests("start_all_ordered").size(), 1u);
  EXPECT_EQ(control_.Requests("start_all_ordered")[0].payload,
            R"({"ordered_names":["store"],"versions":{"store":"1.0"}})");
}

// The reply is not JSON, so what started is unknown, yet the request itself was answered. The pass
// logs the decode failure and goes on as after a successful start.
TEST_F(ReconcilePassTest, AnUnreadableStartResultIsLoggedAndIgnored) {
  control_.SetStartReply("started everything");
  steps_->SetRunning({{"web", "2.0"}, {"auditor", "1.0"}});
  SetLiveRoster({"store", "web"});
  pass_.checkAndStartMissing(kTriggerPeriodic);
  EXPECT_TRUE(records_->Has("plugin start result rejected"));
  EXPECT_TRUE(records_->Has("plugin start result decode failure details"));
  EXPECT_FALSE(records_->Has("plugin autostart roster rejected"));
  // The start step succeeded, so the delisted plugin is still handled.
  EXPECT_THAT(steps_->CallsOf("stop"), ElementsAre("stop auditor"));
}

// validateInstalledAutostartClosure gives either an order covering the whole roster or an error,
// with no partial result.
TEST_F(ReconcilePassTest, TheClosureIsAllOrNothing) {
  struct Case {
    Names roster;
    std::string error_prefix;
  };
  // Three ways to fail: a name with no installed version; a duplicate, where three entries resolve
  // to two distinct plugins and give "2 of 3"; and web without store, refused even though store is
  // installed, because a dependency has to be in the roster itself.
  const Case cases[] = {
      {{"store", "ghost"}, "running plugin dependency graph for ghost: no installed version found"},
      {{"store", "web", "store"}, "resolved 2 of 3 configured autostart plugins"},
      {{"web", "auditor"},
       "running plugin dependency graph for web: requires capability 'store' but no plugin "
       "provides it"},
  };
  for (const auto& [roster, error_prefix] : cases) {
    auto closure = pass_.validateInstalledAutostartClosure(roster);
    ASSERT_FALSE(closure) << ::testing::PrintToString(roster);
    EXPECT_THAT(closure.error().Message(), StartsWith(error_prefix));
  }
  // The same three plugins with web ahead of store: the result puts store first again, so the
  // caller need not list dependencies in order.
  auto closure = pass_.validateInstalledAutostartClosure({"auditor", "web", "store"});
  ASSERT_TRUE(closure) << closure.error().Message();
  EXPECT_THAT(closure->order, ElementsAre("store", "web", "auditor"));
  EXPECT_EQ(closure->resolved.at("web").Version, "2.0");
}

}  // namespace
}  // namespace belmoric::plugin_manager
