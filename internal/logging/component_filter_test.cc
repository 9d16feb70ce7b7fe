/*
 * Tests the level names, the component filter and the registry through which levels change at run
 * time. The filter tests build a filter from a small Config over a recorder that takes every
 * level, so a message missing from the recording was held back by the filter. The registry tests
 * share one process-wide slot, which their fixture empties after each test. The last test runs
 * loggers and updaters side by side, then counts the table entries to show that no update was
 * lost.
 */
#include "internal/logging/component_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "internal/logging/level.h"
#include "internal/logging/testing/recording_handler.h"

namespace belmoric::logging {
namespace {

// The outputs behind the filter, enabled at every level as built outputs are.
std::shared_ptr<testing::RecordingHandler> Outputs() {
  return std::make_shared<testing::RecordingHandler>(std::numeric_limits<Level>::min());
}

std::vector<std::string> Messages(const testing::RecordingHandler& outputs) {
  std::vector<std::string> messages;
  for (const Record& record : outputs.Records())
    messages.push_back(record.message);
  return messages;
}

Record MakeRecord(Level level, std::vector<Attr> attrs, std::string message = "m") {
  return Record{std::chrono::system_clock::now(), level, std::move(message), std::move(attrs), {}};
}

Config WithLevels(std::string global, std::map<std::string, std::string> components) {
  Config config;
  config.Level = std::move(global);
  config.Components = std::move(components);
  return config;
}

// Matching is exact, with no case folding or trimming, and the error repeats the rejected text
// with its spaces. Both "warn" and "warning" give the same level.
TEST(ParseLevelTest, AcceptsOnlyTheExactLowerCaseNames) {
  const std::vector<std::pair<std::string, Level>> known = {
      {"trace", kLevelTrace}, {"debug", kLevelDebug},  {"info", kLevelInfo},
      {"warn", kLevelWarn},   {"warning", kLevelWarn}, {"error", kLevelError}};
  for (const auto& [name, level] : known) {
    auto parsed = parseLevel(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(*parsed, level) << name;
  }
  for (std::string bad : {"DEBUG", " debug", "debug ", "Info", "", "fatal"}) {
    auto parsed = parseLevel(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().Message(), "unknown log level: " + bad);
  }
}

// A level between two names is written as the named level below it plus the distance: 2 gives
// INFO+2, and -2 gives DEBUG+2 because -4 + 2 = -2. Below DEBUG the distance is negative, so -9
// gives DEBUG-5. The two functions differ at -8, which is TRACE in levelString and DEBUG-4 in
// LevelName.
TEST(LevelNameTest, NamesAndDistances) {
  const std::vector<std::tuple<Level, std::string, std::string>> cases = {
      // level, levelString (text lines), LevelName (JSON and forwarded entries)
      {-8, "TRACE", "DEBUG-4"},   {-4, "DEBUG", "DEBUG"},     {0, "INFO", "INFO"},
      {4, "WARN", "WARN"},        {8, "ERROR", "ERROR"},      {2, "INFO+2", "INFO+2"},
      {-6, "DEBUG-2", "DEBUG-2"}, {-9, "DEBUG-5", "DEBUG-5"}, {-2, "DEBUG+2", "DEBUG+2"},
      {12, "ERROR+4", "ERROR+4"}, {5, "WARN+1", "WARN+1"}};
  for (const auto& [level, text, name] : cases) {
    EXPECT_EQ(levelString(level), text) << level;
    EXPECT_EQ(LevelName(level), name) << level;
  }
}

struct FilterCase {
  std::string global;
  std::map<std::string, std::string> components;
  Level level;
  std::vector<Attr> attrs;
  bool passes;
};

TEST(ComponentFilterTest, JudgesEachRecordByTheLevelOfItsComponent) {
  using Attrs = std::vector<Attr>;
  // Each row holds the global level, the component entries, the record's level and attributes, and
  // whether the record should arrive. In the row with "a:b:*" and "a:*", the component "a:b:c" has
  // no entry of its own and meets "a:b:*" first. Its ERROR level drops the WARN record, although
  // "a:*" would have let it through.
  const std::vector<FilterCase> cases = {
      // An exact entry raises one component only; no component means agent-core.
      {"info",
       {{"agent-core:plugin-runtime", "debug"}},
       kLevelDebug,
       Attrs{{"component", "agent-core:plugin-runtime"}},
       true},
      {"info",
       {{"agent-core:plugin-runtime", "debug"}},
       kLevelDebug,
       Attrs{{"component", "agent-core:scheduler"}},
       false},
      {"info", {{"agent-core", "debug"}}, kLevelDebug, Attrs{}, true},
      {"info", {{"agent-core:plugin-runtime", "debug"}}, kLevelDebug, Attrs{}, false},
      // A parent's pattern comes before the parent's exact entry; the exact name before both.
      {"info",
       {{"agent-core", "warn"}, {"agent-core:*", "debug"}},
       kLevelDebug,
       Attrs{{"component", "agent-core:plugin-runtime"}},
       true},
      {"info",
       {{"agent-core", "warn"}, {"agent-core:*", "debug"}},
       kLevelInfo,
       Attrs{{"component", "agent-core"}},
       false},
      // A pattern also governs the component itself when it has no exact entry.
      {"info", {{"agent-core:*", "debug"}}, kLevelDebug, Attrs{{"component", "agent-core"}}, true},
      // A parent's exact entry applies to its descendants, several levels down.
      {"info", {{"a", "trace"}}, kLevelTrace, Attrs{{"component", "a:b:c"}}, true},
      {"info",
       {{"a:b:*", "error"}, {"a:*", "trace"}},
       kLevelWarn,
       Attrs{{"component", "a:b:c"}},
       false},
      // "*" takes over from the global level.
      {"trace", {{"*", "error"}}, kLevelWarn, Attrs{{"component", "x"}}, false},
      {"trace", {{"*", "error"}}, kLevelError, Attrs{}, true},
      // The first string component or module attribute counts; others are skipped.
      {"info",
       {{"a", "debug"}, {"b", "error"}},
       kLevelDebug,
       Attrs{{"module", "a"}, {"component", "b"}},
       true},
      {"info",
       {{"a", "debug"}, {"b", "error"}},
       kLevelDebug,
       Attrs{{"component", "b"}, {"module", "a"}},
       false},
      {"info", {{"a", "debug"}}, kLevelDebug, Attrs{{"component", 7}, {"module", "a"}}, true},
      {"info", {{"agent-core", "debug"}}, kLevelDebug, Attrs{{"component", 7}}, true},
      {"info",
       {{"agent-core", "debug"}},
       kLevelDebug,
       Attrs{{"component", ""}, {"module", "x"}},
       true},
      // Levels that do not parse: global falls back to INFO, component entries are left out.
      {"DEBUG", {}, kLevelDebug, Attrs{}, false},
      {"DEBUG", {}, kLevelInfo, Attrs{}, true},
      {"info", {{"agent-core", " debug"}}, kLevelDebug, Attrs{}, false},
      {"warning", {}, kLevelWarn, Attrs{}, true},
      {"warning", {}, kLevelInfo, Attrs{}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FilterCase& c = cases[i];
    // Each row gets a fresh recorder and filter, so the count of 0 or 1 belongs to that row alone.
    auto outputs = Outputs();
    auto filter = NewComponentFilterHandler(outputs, WithLevels(c.global, c.components));
    auto result = filter->Handle(MakeRecord(c.level, c.attrs));
    EXPECT_TRUE(result.has_value()) << "case " << i;  // a dropped record is not an error
    EXPECT_EQ(Messages(*outputs).size(), c.passes ? 1u : 0u) << "case " << i;
  }
}

TEST(ComponentFilterTest, RootAnswersEnabledFromItsOutputsAndDerivedFromTheirComponent) {
  auto outputs = Outputs();
  auto filter = NewComponentFilterHandler(outputs, WithLevels("info", {{"x", "debug"}}));
  // The root has no bound component and answers for its outputs, even though TRACE is below both
  // configured levels.
  EXPECT_TRUE(filter->Enabled(kLevelTrace));

  // Of two "component" attributes the last one counts, so the bound name is "x" with its DEBUG
  // entry. With "y" the global INFO would apply and DEBUG would be refused.
  HandlerPtr derived = filter->WithAttrs({{"component", "y"}, {"component", "x"}});
  EXPECT_TRUE(derived->Enabled(kLevelDebug));
  EXPECT_FALSE(derived->Enabled(kLevelTrace));
  // Opening a group must not lose the bound component.
  HandlerPtr grouped = derived->WithGroup("g");
  EXPECT_TRUE(grouped->Enabled(kLevelDebug));

  // A record without a component of its own is judged by the bound one, so Enabled and Handle
  // agree; one that names its own component is judged by that.
  ASSERT_TRUE(derived->Handle(MakeRecord(kLevelDebug, {}, "bound")).has_value());
  // No entry matches "z", so the global INFO applies and the DEBUG record is dropped, yet Handle
  // still reports success.
  ASSERT_TRUE(derived->Handle(MakeRecord(kLevelDebug, {{"component", "z"}}, "own")).has_value());
  EXPECT_THAT(Messages(*outputs), ::testing::ElementsAre("bound"));
}

TEST(ComponentFilterTest, DerivedHandlersKeepTheLevelsTheyStartedWith) {
  auto outputs = Outputs();
  auto root = NewComponentFilterHandler(outputs, WithLevels("info", {}));
  HandlerPtr derived = root->WithAttrs({{"component", "c"}});
  // The derived handler took its levels when it was made, so only the root sees these two changes.
  // To pick them up, a handler has to be derived afterwards.
  root->UpdateGlobalLevel(kLevelTrace);
  root->UpdateComponentLevel("c", kLevelTrace);
  EXPECT_EQ(root->getEffectiveLevel("c"), kLevelTrace);
  EXPECT_FALSE(derived->Enabled(kLevelDebug));
}

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { SetGlobalFilterHandler(nullptr); }
};

TEST_F(RegistryTest, FailsUntilAFilterIsRegistered) {
  SetGlobalFilterHandler(nullptr);
  EXPECT_EQ(UpdateGlobalLevel("debug").error().Message(), "filter handler not initialized");
  auto component = UpdateComponentLevel("x", "debug");
  ASSERT_FALSE(component.has_value());
  EXPECT_TRUE(base::Is(component.error(), ErrFilterNotInitialized));
  EXPECT_FALSE(IsAnyComponentAtTraceLevel());
}

TEST_F(RegistryTest, ChangesReachTheRegisteredFilter) {
  auto outputs = Outputs();
  auto filter = NewComponentFilterHandler(outputs, WithLevels("info", {}));
  SetGlobalFilterHandler(filter);

  // With a filter registered, it is the level name that fails, and the filter is left as it was.
  EXPECT_EQ(UpdateGlobalLevel("DEBUG").error().Message(), "unknown log level: DEBUG");
  EXPECT_EQ(UpdateComponentLevel("x", "loud").error().Message(), "unknown log level: loud");
  EXPECT_FALSE(IsAnyComponentAtTraceLevel());

  ASSERT_TRUE(UpdateComponentLevel("agent-core:scheduler", "trace").has_value());
  EXPECT_TRUE(IsAnyComponentAtTraceLevel());
  // TRACE passes through the component's own entry, as the global level is still INFO.
  ASSERT_TRUE(
      filter->Handle(MakeRecord(kLevelTrace, {{"component", "agent-core:scheduler"}})).has_value());
  EXPECT_EQ(Messages(*outputs).size(), 1u);

  // The same key replaces its entry. If the old TRACE entry stayed in the table, the next check
  // would still find it.
  ASSERT_TRUE(UpdateComponentLevel("agent-core:scheduler", "debug").has_value());
  EXPECT_FALSE(IsAnyComponentAtTraceLevel());
  ASSERT_TRUE(UpdateGlobalLevel("trace").has_value());
  EXPECT_TRUE(IsAnyComponentAtTraceLevel());
  // The lookup climbs from a component to its ancestors and not down to its children, so the
  // "agent-core:scheduler" entry does not count here and the global level applies.
  EXPECT_EQ(filter->getEffectiveLevel("agent-core"), kLevelTrace);
}

// Levels change while other threads log: every record sees a whole table, and concurrent updates
// of different keys all survive.
TEST_F(RegistryTest, LevelsChangeWhileOtherThreadsLog) {
  auto outputs = Outputs();
  auto filter = NewComponentFilterHandler(outputs, WithLevels("error", {}));
  SetGlobalFilterHandler(filter);

  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      // None of the updaters' keys is an ancestor of "a:worker", so the global level decides until
      // "a:*" is added.
      const Record record = MakeRecord(kLevelDebug, {{"component", "a:worker"}});
      while (!stop.load())
        ASSERT_TRUE(filter->Handle(record).has_value());
    });
  }
  std::vector<std::thread> updaters;
  for (int t = 0; t < 4; ++t) {
    updaters.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // The keys run from "c0-0" to "c3-199", so no two updates write the same one.
        ASSERT_TRUE(UpdateComponentLevel("c" + std::to_string(t) + "-" + std::to_string(i),
                                         i % 2 ? "debug" : "warn")
                        .has_value());
        ASSERT_TRUE(UpdateGlobalLevel(i % 2 ? "info" : "error").has_value());
      }
    });
  }
  for (auto& updater : updaters)
    updater.join();
  // Neither global level lets a DEBUG record through.
  EXPECT_TRUE(Messages(*outputs).empty());

  // The lookup for "a:worker" misses its own name and "a:worker:*", then finds "a:*", so the
  // running loggers start to get through.
  ASSERT_TRUE(UpdateComponentLevel("a:*", "debug").has_value());
  EXPECT_TRUE(outputs->WaitForCount(1));
  // Set after the wait, because the awaited record has to come from loggers that are still
  // running.
  stop = true;
  for (auto& logger : loggers)
    logger.join();
  // The updaters' 4 * 200 = 800 keys and "a:*" make 801. A smaller number would mean that one
  // update had overwritten another's table.
  EXPECT_EQ(filter->ComponentLevels()->size(), 4u * 200u + 1u);
}

}  // namespace
}  // namespace belmoric::logging
