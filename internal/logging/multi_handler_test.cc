/*
 * Checks how a MultiHandler spreads records, level questions and derivation over its outputs.
 * Recording handlers stand in for real outputs, each with its own level and, where needed, an
 * error to return. Standard error is captured to see the report of a failure.
 */
#include "internal/logging/multi_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/bootstrap_logger.h"
#include "internal/logging/test_support.h"

namespace belmoric::logging {
namespace {

using testing::MakeRecord;
using testing::RecordingHandler;

TEST(MultiHandlerTest, AFailingOutputIsReportedAndTheOthersStillWrite) {
  // Placed first, so the healthy output gets the record only if the loop carries on after the
  // error.
  auto failing = std::make_shared<RecordingHandler>(kLevelTrace, "write agent.log: disk full");
  auto quiet = std::make_shared<RecordingHandler>(kLevelError);
  auto healthy = std::make_shared<RecordingHandler>();
  MultiHandler multi({failing, quiet, healthy});

  // Has to be in place before Handle, which writes the report during the call.
  testing::StderrCapture capture;
  auto result = multi.Handle(MakeRecord(kLevelInfo, "hello"));
  EXPECT_EQ(capture.Take(), "logger handler error: write agent.log: disk full\n");
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(failing->Records().size(), 1u);
  EXPECT_TRUE(quiet->Records().empty());  // offered only to outputs enabled for the level
  ASSERT_EQ(healthy->Records().size(), 1u);
  EXPECT_EQ(healthy->Records()[0].message, "hello");
}

TEST(MultiHandlerTest, EnabledWhenAnyOutputIs) {
  MultiHandler multi({std::make_shared<RecordingHandler>(kLevelError),
                      std::make_shared<RecordingHandler>(kLevelInfo)});
  EXPECT_TRUE(multi.Enabled(kLevelInfo));
  EXPECT_FALSE(multi.Enabled(kLevelDebug));
  // With no outputs, even an error has nowhere to go.
  EXPECT_FALSE(MultiHandler({}).Enabled(kLevelError));
}

TEST(MultiHandlerTest, DerivedHandlersDeriveEveryOutput) {
  auto first = std::make_shared<RecordingHandler>();
  auto second = std::make_shared<RecordingHandler>();
  auto multi = std::make_shared<MultiHandler>(std::vector<HandlerPtr>{first, second});
  // Derivation starts at a wrapper, which must come back as a BootstrapLogger and still pass the
  // attributes and the group through to both outputs.
  auto bootstrap = std::make_shared<BootstrapLogger>(multi);
  auto derived = bootstrap->WithAttrs({{"k", 1}})->WithGroup("g");
  EXPECT_NE(dynamic_cast<const BootstrapLogger*>(derived.get()), nullptr);
  for (const auto& output : {first, second}) {
    ASSERT_EQ(output->Bound().size(), 1u);
    EXPECT_EQ(output->Bound()[0].key, "k");
    EXPECT_THAT(output->Groups(), ::testing::ElementsAre("g"));
  }
}

}  // namespace
}  // namespace belmoric::logging
