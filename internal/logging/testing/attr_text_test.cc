/*
 * Exercises the logging test helpers themselves: reading attributes as text, waiting on recorded
 * messages, and swapping the default logger. Records are built by hand or logged through a handler
 * that keeps them, then read back. The waiting test runs a second thread, so its order of wait,
 * join and check matters; the others run on one thread.
 */
#include "internal/logging/testing/attr_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/test_support.h"

namespace belmoric::logging::testing {
namespace {

using namespace std::chrono_literals;

TEST(AttrTextTest, EachKindReadsAsTheTextOutputWritesIt) {
  const Record record = MakeRecord(kLevelInfo, "m",
                                   {{"text", "two words"},
                                    {"count", -3},
                                    {"size", std::uint64_t{7}},
                                    {"ratio", 0.25},
                                    {"flag", true},
                                    {"took", 1500ms},
                                    {"error", base::Error("exit status 1")},
                                    {"absent", std::optional<base::Error>()},
                                    {"list", std::vector<std::string>{"a", "b"}},
                                    LazyAttr("lazy", [] { return Value("computed"); }),
                                    GroupAttr("group", {{"inner", 1}}),
                                    {"count", 4}});
  EXPECT_EQ(AttrText(record, "text"), "two words");
  // The key occurs twice, first -3 and then 4; the lookup gives the later value, while the full
  // listing below keeps both in their places.
  EXPECT_EQ(AttrText(record, "count"), "4");
  EXPECT_EQ(AttrText(record, "size"), "7");
  EXPECT_EQ(AttrText(record, "ratio"), "0.25");
  EXPECT_EQ(AttrText(record, "flag"), "true");
  EXPECT_EQ(AttrText(record, "took"), "1.5s");
  EXPECT_EQ(AttrText(record, "error"), "exit status 1");
  EXPECT_EQ(AttrText(record, "absent"), "<nil>");
  EXPECT_EQ(AttrText(record, "list"), "[a b]");
  EXPECT_EQ(AttrText(record, "lazy"), "computed");
  EXPECT_EQ(AttrText(record, "group"), "<group>");
  EXPECT_EQ(AttrText(record, "missing"), std::nullopt);
  EXPECT_THAT(
      AttrTexts(record),
      ::testing::ElementsAre("text=two words", "count=-3", "size=7", "ratio=0.25", "flag=true",
                             "took=1.5s", "error=exit status 1", "absent=<nil>", "list=[a b]",
                             "lazy=computed", "group=<group>", "count=4"));
}

TEST(RecordingHandlerTest, WaitsEndWhenTheRecordArrivesFromAnotherThread) {
  auto records = std::make_shared<RecordingHandler>();
  std::thread logger([&] {
    // A failed ASSERT leaves only this lambda, so the test body would still go on to its waits.
    ASSERT_TRUE(records->Handle(MakeRecord(kLevelInfo, "first")));
    ASSERT_TRUE(records->Handle(MakeRecord(kLevelWarn, "second")));
  });
  EXPECT_TRUE(records->WaitFor("second"));
  // Holds as soon as "second" is in, because one thread logs both records in order.
  EXPECT_TRUE(records->WaitForCount(2));
  // The waits above use EXPECT so that this join is always reached; destroying a joinable thread
  // would terminate the process.
  logger.join();
  EXPECT_EQ(records->RecordsOf("first").size(), 1u);
  // These waits are meant to run out, so 1ms replaces the ten-second default.
  EXPECT_FALSE(records->WaitFor("never", 1ms));
  EXPECT_FALSE(records->WaitForCount(3, 1ms));

  auto failing = std::make_shared<RecordingHandler>(kLevelWarn, "write: broken pipe");
  EXPECT_FALSE(failing->Enabled(kLevelInfo));
  // The record is stored before the failure is returned, so it can still be found below.
  auto result = failing->Handle(MakeRecord(kLevelWarn, "kept anyway"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "write: broken pipe");
  EXPECT_TRUE(failing->Has("kept anyway"));
}

TEST(ScopedDefaultLoggerTest, PutsThePreviousDefaultBack) {
  auto outer = std::make_shared<RecordingHandler>();
  auto inner = std::make_shared<RecordingHandler>();
  {
    ScopedDefaultLogger first(outer);
    {
      // Ends before the outer scope does, so the next message must reach the outer handler again.
      ScopedDefaultLogger second(inner);
      Default().Info("to inner");
    }
    Default().Info("to outer");
  }
  EXPECT_TRUE(inner->Has("to inner"));
  EXPECT_FALSE(inner->Has("to outer"));
  EXPECT_TRUE(outer->Has("to outer"));
  EXPECT_FALSE(outer->Has("to inner"));
}

}  // namespace
}  // namespace belmoric::logging::testing
