/*
 * Exercises the restart blocker against a store of installed manifests and a recording runtime
 * that answers on a test bus. The large table drives evaluateRestartBlocker through whole
 * scenarios, covering both the choice of blocker and the errors that stop the evaluation. Further
 * tests feed raw or failing replies to the runtime queries, check the dependent search on a
 * hand-written graph, and compare the platform rule with that of the autostart resolution. A
 * scenario needs a plugin both installed in the store and running in the runtime, because the
 * evaluation reads the two separately.
 */
#include "internal/modules/plugin_manager/restart_blocker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/testing/recording_handler.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_manager/autostart_sequence.h"
#include "internal/modules/plugin_manager/testing/installed_store.h"
#include "internal/modules/plugin_manager/testing/recording_runtime.h"

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;
using testing::Installed;
using Workload = testing::RecordingRuntime::Workload;

struct Busy {
  std::string plugin;
  Workload workload;
};

// One scenario. When error is set, blocker is not looked at; when it is empty, the evaluation must
// succeed, and a blocker of nullopt then means that nothing stands in the way.
struct Case {
  std::string label;
  std::vector<Installed> running;
  std::vector<Busy> busy;
  std::string evaluated;
  std::optional<restartBlocker> blocker;
  std::string error = {};  // the evaluation fails with this text when set
};

// Derives Uncapped from the cap by the same rule as the evaluation, so a cap of 0s describes an
// uncapped class.
restartBlocker Blocker(std::string plugin, std::string cls, std::chrono::seconds cap,
                       std::string detail = {}) {
  return {.Plugin = std::move(plugin),
          .Class = std::move(cls),
          .Detail = std::move(detail),
          .Cap = cap,
          .Uncapped = cap <= 0s};
}

Workload BusyWith(std::string cls, std::string detail = {}) {
  return {.busy = true, .workload_class = std::move(cls), .detail = std::move(detail)};
}

class RestartBlockerTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(bus_->Close()); }

  testing::InstalledStore store_;
  // Declared ahead of logger_, which is built from it; members are initialized in the order of
  // declaration.
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::Logger logger_{records_};
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  // Holds on to the bus it is given, so it comes after bus_: it is then built later and destroyed
  // earlier.
  testing::RecordingRuntime runtime_{*bus_};
};

TEST_F(RestartBlockerTest, EvaluatesTheBusiestDependentOfWhatRuns) {
  // A chain: base provides "a", mid requires "a" and provides "b", top requires "b".
  const std::vector<Installed> chain = {
      {.name = "base", .version = "1.0", .provides = "[a]"},
      {.name = "mid", .version = "2.0", .provides = "[b]", .requires_ = "[a]"},
      {.name = "top", .version = "3.0", .provides = "[c]", .requires_ = "[b]"},
      {.name = "other", .version = "1.0", .provides = "[z]"}};
  // For "base" the members asked are base, mid and top; for "mid" they are mid and top, so busy
  // work in base or other does not count. They are visited by name, which makes the later ones
  // prove the comparison: top's 14400 s replaces mid's 900 s, and an uncapped top replaces base's
  // 14400 s although its own cap is 0. With equal caps mid stays, as top has the larger name. The
  // error cases have no busy plugins, since they fail before a workload is queried.
  const Case cases[] = {
      {"not running and nothing depends on it",
       chain,
       {{"other", BusyWith("job")}},
       "absent",
       std::nullopt},
      {"a transitive dependent blocks with the default job cap",
       chain,
       {{"top", BusyWith("job", "nightly export")}},
       "base",
       Blocker("top", "job", 900s, "nightly export")},
      {"the plugin's own busy work blocks",
       chain,
       {{"base", BusyWith("job")}},
       "base",
       Blocker("base", "job", 900s)},
      {"a busy plugin that does not depend on it does not block",
       chain,
       {{"other", BusyWith("critical-job")}},
       "mid",
       std::nullopt},
      {"providers of the plugin are not asked",
       chain,
       {{"base", BusyWith("job")}},
       "mid",
       std::nullopt},
      {"critical-job outlasts job",
       chain,
       {{"mid", BusyWith("job")}, {"top", BusyWith("critical-job")}},
       "base",
       Blocker("top", "critical-job", 14400s)},
      {"an uncapped interactive session beats every cap",
       chain,
       {{"base", BusyWith("critical-job")},
        {"mid", BusyWith("job")},
        {"top", BusyWith("interactive-session")}},
       "base",
       Blocker("top", "interactive-session", 0s)},
      {"equal caps: the smaller name",
       chain,
       {{"top", BusyWith("job")}, {"mid", BusyWith("job")}},
       "base",
       Blocker("mid", "job", 900s)},
      {"an unknown class takes the job policy",
       chain,
       {{"top", BusyWith("batch")}},
       "base",
       Blocker("top", "batch", 900s)},
      {"a manifest naming another version",
       {{.name = "base", .version = "1.0", .provides = "[a]", .manifest_version = "1.1"}},
       {},
       "base",
       std::nullopt,
       "running plugin base/1.0 manifest identity mismatch: got base/1.1"},
      {"a manifest of another platform",
       {{.name = "base", .version = "1.0", .provides = "[a]", .platform = "linux_arm64"}},
       {},
       "base",
       std::nullopt,
       "running plugin base/1.0 manifest platform \"linux_arm64\" does not match \"linux_amd64\""},
      {"a manifest without lifecycle metadata fails whichever plugin is evaluated",
       {{.name = "base", .version = "1.0", .provides = "[a]"},
        {.name = "loose", .version = "1.0", .lifecycle = false}},
       {},
       "base",
       std::nullopt,
       "running plugin loose/1.0 manifest lifecycle metadata: plugin \"loose\" is missing "
       "lifecycle metadata"},
      {"an empty provides list",
       {{.name = "base", .version = "1.0", .provides = "[]"}},
       {},
       "base",
       std::nullopt,
       "running plugin base/1.0 manifest lifecycle metadata: plugin \"base\": provides must "
       "contain at least one capability"},
      {"two providers of one capability: the first name",
       {{.name = "zeta", .version = "1.0", .provides = "[a]"},
        {.name = "alpha", .version = "1.0", .provides = "[a]"}},
       {},
       "zeta",
       std::nullopt,
       "running plugin dependency graph for alpha: capability conflict: 'a' provided by multiple "
       "plugins: [alpha zeta]"},
      {"a requirement that nothing running meets",
       {{.name = "top", .version = "1.0", .provides = "[c]", .requires_ = "[b]"}},
       {},
       "top",
       std::nullopt,
       "running plugin dependency graph for top: requires capability 'b' but no plugin provides "
       "it"},
      {"a cycle",
       {{.name = "p", .version = "1.0", .provides = "[x]", .requires_ = "[y]"},
        {.name = "q", .version = "1.0", .provides = "[y]", .requires_ = "[x]"}},
       {},
       "p",
       std::nullopt,
       "running plugin dependency graph: circular dependency detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    store_.Clear();
    // The store and runtime are shared by the scenarios, so each one starts by undoing the last.
    // This list must hold the names used in the table; one left out would still be running in the
    // next scenario and change its graph.
    for (const auto& name : {"base", "mid", "top", "other", "loose", "alpha", "zeta", "p", "q"}) {
      runtime_.Exit(name);
      runtime_.SetIdle(name);
    }
    // Installing writes the manifest and Run makes the runtime report the instance. That
    // separation lets a scenario run version 1.0 while the manifest in its directory says 1.1.
    for (const auto& plugin : c.running) {
      store_.Install(plugin);
      runtime_.Run(plugin.name, plugin.version);
    }
    for (const auto& busy : c.busy)
      runtime_.SetWorkload(busy.plugin, busy.workload);
    auto evaluated = evaluateRestartBlocker(bus_.get(), store_.path(), c.evaluated, logger_);
    if (!c.error.empty()) {
      ASSERT_FALSE(evaluated);
      EXPECT_EQ(evaluated.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(evaluated) << evaluated.error().Message();
    // Compares the optionals themselves, so a blocker where none is expected fails as well as a
    // wrong one.
    EXPECT_EQ(*evaluated, c.blocker);
  }
}

// The two queries treat failure in opposite ways: an inventory that cannot be read gives no basis
// for a decision, while a workload that cannot be read does not hold up a restart.
TEST_F(RestartBlockerTest, AnUnreadableInventoryIsAnErrorAndAnUnreadableWorkloadIsIdle) {
  const struct {
    std::string label, reply, error;
  } inventories[] = {
      {"a plugin listed twice", R"([{"name":"a","version":"1.0"},{"name":"a","version":"1.1"}])",
       "running plugin inventory contains duplicate plugin \"a\""},
      {"an empty version", R"([{"name":"a","version":""}])",
       "running plugin inventory contains an empty name or version"},
      {"not JSON", "[", "decode running plugins: unexpected end of JSON input"},
  };
  for (const auto& c : inventories) {
    SCOPED_TRACE(c.label);
    runtime_.SetRawReply("get_running_plugins", c.reply);
    // Nothing is installed here, yet the expected messages are about the inventory, because it is
    // checked in full before a manifest is opened.
    auto evaluated = evaluateRestartBlocker(bus_.get(), store_.path(), "a", logger_);
    ASSERT_FALSE(evaluated);
    EXPECT_EQ(evaluated.error().Message(), c.error);
  }
  // Replaces the broken reply from the loop with a valid one, listed out of order to show the
  // sorting.
  runtime_.SetRawReply("get_running_plugins",
                       R"([{"name":"b","version":"1.0"},{"name":"a","version":"1.0"}])");
  auto sorted = getRunningPlugins(bus_.get());
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<runningPlugin>{{"a", "1.0"}, {"b", "1.0"}}));

  runtime_.Fail("get_running_plugins", 1);
  auto failed = getRunningPlugins(bus_.get());
  ASSERT_FALSE(failed);
  // Just the prefix is compared, as the rest of the message comes from the failed request.
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("get running plugins: "));
  auto unavailable = getRunningPlugins(nullptr);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().Message(), "plugin runtime is unavailable");

  // The result is idle both times, so the log message is what tells the cases apart: first the
  // request fails, then a reply arrives that is valid JSON but has a string where a boolean
  // belongs.
  runtime_.Fail("get_workload_state", 1);
  EXPECT_FALSE(queryWorkloadState(bus_.get(), "a", logger_).busy);
  EXPECT_TRUE(records_->Has("workload state query failed, treating as idle"));
  runtime_.SetRawReply("get_workload_state", R"({"busy":"yes"})");
  EXPECT_FALSE(queryWorkloadState(bus_.get(), "a", logger_).busy);
  EXPECT_TRUE(records_->Has("workload state reply invalid, treating as idle"));
}

TEST(ReverseDependencyClosureTest, CollectsDependentsThroughAnyPath) {
  // Each entry maps a plugin to its providers. From "a" the search reaches d by way of b and c,
  // without pulling in e, which is d's other provider and not a dependent of a. From "e" it finds
  // d and f directly. Nothing depends on "d", so it stands alone, and "absent" yields nothing
  // because it is no key of the graph.
  const DependencyGraph graph = {{"a", {}},         {"b", {"a"}}, {"c", {"b"}},
                                 {"d", {"c", "e"}}, {"e", {}},    {"f", {"e"}}};
  EXPECT_EQ(reverseDependencyClosure(graph, "a"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(reverseDependencyClosure(graph, "e"), (std::vector<std::string>{"d", "e", "f"}));
  EXPECT_EQ(reverseDependencyClosure(graph, "d"), (std::vector<std::string>{"d"}));
  EXPECT_TRUE(reverseDependencyClosure(graph, "absent").empty());
}

// Whatever the autostart resolution starts, a lifecycle change can stop: both take the platform
// of this build and nothing else.
TEST_F(RestartBlockerTest, TheStartResolutionAndTheBlockerAgreeOnThePlatform) {
  // "linux" is included because it is a prefix of the accepted value: the platform has to match
  // exactly.
  for (const std::string platform : {"linux_amd64", "linux", "linux_arm64"}) {
    SCOPED_TRACE(platform);
    store_.Clear();
    store_.Install({.name = "app", .version = "1.0", .provides = "[a]", .platform = platform});
    // The start resolution learns the version from this pointer, the blocker from what the runtime
    // reports, so both are set to 1.0.
    store_.SetPointer("app", shared::kActiveVersionFile, "1.0");
    const ResolvedPlugins startable = resolvePluginsToStart(store_.path(), {"app"}, logger_);
    runtime_.Run("app", "1.0");
    const auto stoppable = evaluateRestartBlocker(bus_.get(), store_.path(), "app", logger_);
    // Checked for each platform before the split below, so a change that loosens or tightens just
    // one side fails here.
    EXPECT_EQ(startable.resolved.contains("app"), stoppable.has_value());
    if (platform == "linux_amd64") {
      EXPECT_TRUE(stoppable) << stoppable.error().Message();
      continue;
    }
    ASSERT_TRUE(startable.unresolved.contains("app"));
    // The start side's message lacks the "running plugin app/1.0" prefix that the blocker puts
    // before the same mismatch.
    EXPECT_EQ(startable.unresolved.at("app").Message(),
              "manifest platform \"" + platform + "\" does not match \"linux_amd64\"");
  }
}

}  // namespace
}  // namespace belmoric::plugin_manager
