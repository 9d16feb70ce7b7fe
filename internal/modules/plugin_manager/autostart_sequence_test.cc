/*
 * Runs the autostart sequence on a store in a temporary directory, with a fake plugin control on a
 * test bus, and compares the requests, log records and tracking with expected values. SetUp
 * installs the shared repository's plugins afresh for each test, so a test can remove markers or
 * move pointers without disturbing the next. A test then prepares the reply and the live list,
 * calls Run, and looks at what the control received and the handler recorded. The payload test at
 * the end needs no fixture.
 */
#include "internal/modules/plugin_manager/autostart_sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "internal/modules/plugin_manager/testing/fake_control.h"
#include "internal/modules/plugin_manager/testing/repo_environment.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Installed from a real signed repository, then changed by each test as it needs.
class AutostartSequenceTest : public ::testing::Test {
 protected:
  // The repository is built once and shared, since tests change only their own store. The two
  // `store` versions are chosen so that text order and version order disagree: "1.2" sorts after
  // "1.10" as text, yet 1.10 is newer. `web` requires the capability `store`, and `tool` is
  // on-demand, so autostart must refuse it.
  static void SetUpTestSuite() {
    env_ = new testing::RepoEnvironment(
        {{.name = "store", .version = "1.2"},
         {.name = "store", .version = "1.10"},
         {.name = "web", .version = "2.0", .requires_ = {"store"}},
         {.name = "auditor", .version = "1.0"},
         {.name = "tool", .version = "1.0", .start_mode = "on-demand"}});
  }
  static void TearDownTestSuite() { delete env_; }

  // Installs every linux_amd64 version in the catalog and points each plugin at its latest, so
  // `store` begins at 1.10 with 1.2 beside it. A fatal failure here makes gtest skip the test
  // body.
  void SetUp() override {
    auto repository = env_->Repository(records_);
    auto catalog = repository->fetchVerifiedRepoIndex(base::Context::Background());
    ASSERT_TRUE(catalog) << catalog.error().Message();
    PluginInstaller installer(store_.path().string(), repository, logging::Logger(records_));
    for (const auto& [name, plugin] : catalog->Plugins) {
      for (const auto& [version, entry] : plugin.Platforms.at("linux_amd64").Versions) {
        ASSERT_TRUE(installer.downloadVersionToDir(name, version, entry,
                                                   (store_.path() / name / version).string()));
      }
      auto latest = catalog->LatestVersionInfo(name, "linux_amd64");
      ASSERT_TRUE(shared::WriteVersionPointer((store_.path() / name).string(),
                                              shared::kActiveVersionFile, latest->Version));
    }
  }

  // Builds a new sequence for each call, but on the fixture's bus, tracking and lock, so a second
  // Run adds to what the first one tracked. The lambda reads live_roster_ only when the sequence
  // runs; set it before calling.
  base::Result<> Run(std::vector<std::string> roster,
                     const base::Context& ctx = base::Context::Background()) {
    AutostartSequence sequence(
        bus_, store_.path().string(), std::move(roster), [this] { return live_roster_; }, tracking_,
        reconcile_lock_, logging::Logger(records_));
    return sequence.StartAutostartSequence(ctx);
  }

  // Returns the `error` text of the first `message` record about `plugin`. The two placeholder
  // texts keep a missing record apart from a record without an error when an expectation fails.
  std::string Detail(std::string_view message, const std::string& plugin) const {
    for (const auto& record : records_->RecordsOf(message)) {
      if (logging::testing::AttrText(record, "plugin") == plugin) {
        return logging::testing::AttrText(record, "error").value_or("<no error>");
      }
    }
    return "<no record>";
  }

  static testing::RepoEnvironment* env_;
  base::testing::TempDir store_;
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  // Built from *bus_, so it must be declared after it: members are initialised in the order of
  // declaration.
  testing::FakeControl control_{*bus_};
  // "agent.plugins" as configured now; empty leaves the start-time roster in force.
  std::vector<std::string> live_roster_;
  std::shared_ptr<AutostartTracking> tracking_ = std::make_shared<AutostartTracking>();
  ReconcileLock reconcile_lock_;
};

testing::RepoEnvironment* AutostartSequenceTest::env_ = nullptr;

// `web` is listed twice and ahead of its provider, yet is sent once and after `store`. The names
// keep the start order, while the versions are sorted by name.
TEST_F(AutostartSequenceTest, SendsTheOrderAndTheActiveVersions) {
  ASSERT_TRUE(control_.served());
  control_.SetStartReply(R"({"started":["store","web","auditor"],"failed":{}})");
  ASSERT_TRUE(Run({"web", "auditor", "store", "web"}));
  auto requests = control_.Requests("start_all_ordered");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].caller, "plugin_manager");
  EXPECT_EQ(requests[0].payload, R"({"ordered_names":["store","web","auditor"],)"
                                 R"("versions":{"auditor":"1.0","store":"1.10","web":"2.0"}})");
  auto complete = records_->RecordsOf("autostart complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(complete[0], "started"), "[store web auditor]");
  EXPECT_EQ(logging::testing::AttrText(complete[0], "failed_count"), "0");
}

// Each "autostart.begin" (every resume sends one) starts the list in force now: a plugin that
// left it stays stopped, and whatever is asked for is tracked for the passes to stop later.
TEST_F(AutostartSequenceTest, StartsTheRosterInForceAndTracksWhatItAsksFor) {
  control_.SetStartReply(R"({"started":[],"failed":{}})");
  const std::vector<std::string> start_roster = {"store", "web", "auditor"};
  live_roster_ = {"auditor", "store"};
  ASSERT_TRUE(Run(start_roster));
  live_roster_ = {};
  ASSERT_TRUE(Run(start_roster));
  auto requests = control_.Requests("start_all_ordered");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].payload,
            R"({"ordered_names":["auditor","store"],"versions":{"auditor":"1.0","store":"1.10"}})")
      << "web left the configured list";
  EXPECT_EQ(requests[1].payload, R"({"ordered_names":["store","web","auditor"],)"
                                 R"("versions":{"auditor":"1.0","store":"1.10","web":"2.0"}})")
      << "an emptied list leaves the start-time roster in force";
  // Tracking adds up over both runs: the first asks only for auditor and store, and `web` joins
  // with the second.
  EXPECT_EQ(tracking_->autostartSeen(), (std::set<std::string>{"auditor", "store", "web"}));
}

// Both 1.2 and 1.10 are installed, so picking the larger text would wrongly give 1.2. The
// recovered version has to show up in the pointer file as well as in the request.
TEST_F(AutostartSequenceTest, RecoversAMissingPointerFromTheNewestCompleteVersion) {
  fs::remove(store_.path() / "store" / "active.version");
  ASSERT_TRUE(Run({"store"}));
  EXPECT_EQ(testing::RepoEnvironment::Read(store_.path() / "store" / "active.version"), "1.10");
  EXPECT_THAT(control_.Requests("start_all_ordered").at(0).payload, HasSubstr(R"("store":"1.10")"));
}

// Five names each fail a different check: `ghost` has no installed version, `auditor` lost its
// marker, `store` points at a copied directory, `tool` is on-demand and `../etc` is no valid name.
// Only `web` resolves, and it then falls out in the ordering.
TEST_F(AutostartSequenceTest, UnresolvedPluginsAreLeftOutWithTheirReasons) {
  fs::remove(store_.path() / "auditor" / "1.0" / "install.complete");
  // The copy brings along install.complete and the manifest, so it passes the marker check and is
  // stopped only by the identity check, its manifest still saying 1.10.
  fs::copy(store_.path() / "store" / "1.10", store_.path() / "store" / "9.9");
  ASSERT_TRUE(shared::WriteVersionPointer((store_.path() / "store").string(),
                                          shared::kActiveVersionFile, "9.9"));
  ASSERT_TRUE(Run({"ghost", "auditor", "store", "tool", "web", "../etc"}));

  const std::string selection = "plugin startup selection failure details";
  EXPECT_THAT(Detail(selection, "ghost"), StartsWith("no installed version found: "));
  EXPECT_EQ(Detail(selection, "auditor"), "install incomplete (missing install.complete marker)");
  EXPECT_EQ(Detail(selection, "store"), "manifest identity mismatch: got store/1.10");
  EXPECT_EQ(
      Detail(selection, "tool"),
      R"(manifest is not autostart-admissible: plugin "tool" start_mode "on-demand" is not autostart)");
  EXPECT_THAT(Detail(selection, "../etc"), HasSubstr("invalid plugin"));
  EXPECT_EQ(records_->RecordsOf("plugin not selected for startup").size(), 5u);
  // web lost its provider and is skipped; nothing is left, so nothing is asked for.
  EXPECT_EQ(Detail("plugin dependency resolution failure details", "web"),
            "requires capability 'store' but no plugin provides it");
  EXPECT_TRUE(records_->Has("no configured plugins ordered for startup"));
  EXPECT_TRUE(control_.Requests("start_all_ordered").empty());
}

// Ends one step earlier than the test above, before any ordering, and still counts as success.
TEST_F(AutostartSequenceTest, NothingResolvedSendsNothing) {
  ASSERT_TRUE(Run({"ghost"}));
  EXPECT_TRUE(records_->Has("no configured plugins resolved for startup"));
  EXPECT_TRUE(control_.Requests("start_all_ordered").empty());
}

// The reply names `web` first, but the decoded map is sorted, so the returned error is about
// `store`. Both failures are logged.
TEST_F(AutostartSequenceTest, FailedPluginsAreLoggedAndTheSmallestIsReturned) {
  control_.SetStartReply(R"({"started":[],"failed":{"web":"no register","store":"exit 3"}})");
  auto ran = Run({"store", "web"});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Message(), "plugin startup sequence failed at plugin store: exit 3");
  EXPECT_EQ(records_->RecordsOf("plugin failed to start").size(), 2u);
}

// Covers text that is not JSON, a `started` of the wrong type and a top-level array. Each one is
// logged as rejected, and Run still succeeds.
TEST_F(AutostartSequenceTest, AReplyThatIsNoResultIsIgnored) {
  for (const char* reply : {"started", R"({"started":"store"})", R"([1,2])"}) {
    control_.SetStartReply(reply);
    EXPECT_TRUE(Run({"store"})) << reply;
  }
  EXPECT_EQ(records_->RecordsOf("plugin autostart result rejected").size(), 3u);
  EXPECT_FALSE(records_->Has("autostart complete"));
}

// The context is cancelled before Run, but the sequence looks at it only after resolving and
// ordering, so `store` must be resolvable for this path to be reached.
TEST_F(AutostartSequenceTest, ACancelledContextSendsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto ran = Run({"store"}, ctx);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Message(), "context canceled");
  EXPECT_TRUE(records_->Has("autostart sequence cancelled."));
  EXPECT_TRUE(control_.Requests("start_all_ordered").empty());
}

TEST_F(AutostartSequenceTest, AFailedRequestIsReturned) {
  // No FakeControl is attached to this bus, so nothing answers the request. The empty live source
  // passed below makes the sequence use the start-time roster.
  auto unserved = module::testing::NewTestBus();
  AutostartSequence sequence(unserved, store_.path().string(), {"store"}, {}, tracking_,
                             reconcile_lock_, logging::Logger(records_));
  auto ran = sequence.StartAutostartSequence(base::Context::Background());
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().Message(), StartsWith("start_all_ordered RPC failed: "));
}

// A null payload and a null `failed` both read as empty, and the unknown key `other` does not
// disturb the decoding.
TEST(AutostartPayloadTest, EmptyListsAreWrittenAndNullsRead) {
  EXPECT_EQ(*encodeAutostartRequest({}, {}), R"({"ordered_names":[],"versions":{}})");
  auto empty = decodeAutostartResult("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->started.empty());
  auto partial = decodeAutostartResult(R"({"started":["a"],"failed":null,"other":1})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->started, std::vector<std::string>{"a"});
  EXPECT_TRUE(partial->failed.empty());
}

}  // namespace
}  // namespace belmoric::plugin_manager
