#include "internal/logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace belmoric::logging {
namespace {

// Records what reaches the process default logger, flattened to "key=value" texts.
class CapturingHandler final : public Handler {
 public:
  struct Seen {
    Level level;
    std::string message;
    std::vector<std::string> attrs;
  };

  bool Enabled(Level level) const override { return level >= min_level; }
  base::Result<> Handle(const Record& record) const override {
    Seen seen{record.level, record.message, {}};
    for (const auto& attr : record.attrs) seen.attrs.push_back(attr.key + "=" + Text(attr.value));
    std::lock_guard lock(mu);
    records.push_back(std::move(seen));
    return {};
  }
  HandlerPtr WithAttrs(std::vector<Attr>) const override { return shared_from_this(); }
  HandlerPtr WithGroup(std::string_view) const override { return shared_from_this(); }

  static std::string Text(const Value& value) {
    Value resolved = value.Resolve();
    if (auto* s = resolved.As<std::string>()) return *s;
    if (auto* i = resolved.As<std::int64_t>()) return std::to_string(*i);
    if (auto* e = resolved.As<base::Error>()) return e->Message();
    if (resolved.As<Value::Nil>()) return "<nil>";
    return "?";
  }

  Level min_level = kLevelTrace;
  mutable std::mutex mu;
  mutable std::vector<Seen> records;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::make_unique<Logger>(Default());
    SetDefault(Logger(capture_));
  }
  void TearDown() override { SetDefault(*previous_); }

  std::shared_ptr<CapturingHandler> capture_ = std::make_shared<CapturingHandler>();
  std::unique_ptr<Logger> previous_;
};

using ::testing::ElementsAre;

TEST_F(LoggerTest, ComponentLoggerAppendsItsAttributesAfterTheCallsOwn) {
  Logger logger = NewComponentLogger("agent-core:grpc-server", "plugin_id", "db.ab12cd34");
  logger.Info("registered", "attempt", 2);
  ASSERT_EQ(capture_->records.size(), 1u);
  EXPECT_EQ(capture_->records[0].message, "registered");
  EXPECT_THAT(capture_->records[0].attrs,
              ElementsAre("attempt=2", "component=agent-core:grpc-server", "plugin_id=db.ab12cd34"));
}

TEST_F(LoggerTest, GroupOfAProxyIsAnAttributeNotANesting) {
  Logger logger = NewModuleLogger("c").WithGroup("x");
  logger.Info("m", "key", 1);
  EXPECT_THAT(capture_->records.at(0).attrs, ElementsAre("key=1", "component=c", "group=x"));
}

TEST_F(LoggerTest, FollowsTheDefaultLoggerAtEveryRecord) {
  Logger logger = NewModuleLogger("agent-core");
  auto second = std::make_shared<CapturingHandler>();
  logger.Info("first");
  SetDefault(Logger(second));
  logger.Info("second");
  EXPECT_EQ(capture_->records.size(), 1u);
  ASSERT_EQ(second->records.size(), 1u);
  EXPECT_EQ(second->records[0].message, "second");
}

TEST_F(LoggerTest, DisabledLevelBuildsNoRecordAndComputesNothing) {
  capture_->min_level = kLevelInfo;
  bool computed = false;
  NewModuleLogger("c").Debug("hidden", LazyAttr("expensive", [&] {
                               computed = true;
                               return Value(1);
                             }));
  EXPECT_TRUE(capture_->records.empty());
  EXPECT_FALSE(computed);
}

TEST_F(LoggerTest, DegradationAndFailureWriteTheOperatorRecordThenTheDetail) {
  Logger logger = NewModuleLogger("agent-core");
  LogDegradation(logger, "agent version not stored in configuration",
                 "configuration service rejected the runtime agent version",
                 "startup continues", "agent version storage failure details", std::nullopt,
                 "target_component", "agent-core:scheduler");
  LogFailure(logger, "failed", "r", "a", "details", base::Error("boom"));
  ASSERT_EQ(capture_->records.size(), 4u);
  EXPECT_EQ(capture_->records[0].level, kLevelWarn);
  EXPECT_THAT(capture_->records[0].attrs,
              ElementsAre("reason=configuration service rejected the runtime agent version",
                          "action=startup continues", "target_component=agent-core:scheduler",
                          "component=agent-core"));
  EXPECT_EQ(capture_->records[1].level, kLevelDebug);
  EXPECT_EQ(capture_->records[1].message, "agent version storage failure details");
  EXPECT_THAT(capture_->records[1].attrs,
              ElementsAre("target_component=agent-core:scheduler", "error=<nil>",
                          "component=agent-core"));
  EXPECT_EQ(capture_->records[2].level, kLevelError);
  EXPECT_THAT(capture_->records[3].attrs, ElementsAre("error=boom", "component=agent-core"));
}

TEST_F(LoggerTest, AgentStartingRecord) {
  LogAgentStarting(NewModuleLogger("agent-core"), "0.51.0.0");
  EXPECT_EQ(capture_->records.at(0).message, "agent starting");
  EXPECT_THAT(capture_->records.at(0).attrs, ElementsAre("version=0.51.0.0", "component=agent-core"));
}

}  // namespace
}  // namespace belmoric::logging
