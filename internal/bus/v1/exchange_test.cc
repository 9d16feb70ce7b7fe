/*
 * Pins down which exchange names, topics and methods the validators accept, and the exact wording
 * of their errors and of the two pattern refusals. The checks are plain calls on literals, so no
 * bus or socket is needed.
 */
#include "internal/bus/v1/exchange.h"

#include <gtest/gtest.h>

namespace belmoric::bus::v1 {
namespace {

TEST(ExchangeNameTest, Rule) {
  // The version is the part just before the last one, so 'v1.v2.x' reads as namespace 'v1',
  // version 'v2' and suffix 'x'.
  for (std::string_view valid :
       {"agent.v1.internal", "plugin.lifecycle.v1.command", "agent-health.v1.event",
        "database.v1.config", "a_b.c-D.v10.x_Y9", "v1.v2.x", "A.v0.Z"}) {
    EXPECT_TRUE(validateExchangeName(valid)) << valid;
  }
  // 'agent.v1.internal.extra' fails because 'internal' then stands where the version belongs, and
  // 'v1.internal' because no part is left for the namespace. The trailing newline has to count as
  // a bad character of the suffix, not as an end of input to be ignored.
  for (std::string_view invalid :
       {"scheduler.v1", "agent.v1.internal.extra", "agent.V1.internal", "agent.v.internal",
        "agent.v1x.internal", "agent..v1.internal", ".agent.v1.internal", "agent.v1.",
        "v1.internal", "agent.v1.internal\n", "", "agent.v1.in ternal", "agent.v1.in/ternal",
        "ag\xc3\xa9nt.v1.x"}) {
    EXPECT_FALSE(validateExchangeName(invalid)) << invalid;
  }
  EXPECT_EQ(validateExchangeName("scheduler.v1").error().Message(),
            "invalid exchange name format: 'scheduler.v1'. Must be "
            "<NAMESPACE>[.<NAMESPACE>...].v<N>.<SUFFIX>");
}

TEST(TopicAndMethodTest, Rules) {
  struct Case {
    std::string_view text;
    bool topic_ok;
    bool method_ok;
  };
  // The two rows whose text is otherwise valid but holds a '/' are the only ones where the columns
  // differ.
  const Case cases[] = {
      {"shutdown", true, true},
      {"ready.db.ab12CD34", true, true},
      {"a_b-c.D9", true, true},
      {"start_all_ordered", true, true},
      {"/belmoric.v1.AgentService/NotifyPowerEvent", false, true},
      {"a/b", false, true},
      {"", false, false},
      {"a b", false, false},
      {"shutdown\n", false, false},
      {"\xc3\xa4", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateTopic(c.text).has_value(), c.topic_ok) << c.text;
    EXPECT_EQ(validateMethod(c.text).has_value(), c.method_ok) << c.text;
  }
  EXPECT_EQ(validateTopic("a/b").error().Message(),
            "invalid topic format: 'a/b'. Must contain only alphanumeric, dot, underscore, "
            "hyphen");
  EXPECT_EQ(validateMethod("a b").error().Message(),
            "invalid method topic format for request 'a b'. Must contain only alphanumeric, dot, "
            "underscore, hyphen, or forward slash");
}

TEST(PatternTest, RefusalTexts) {
  EXPECT_EQ(PatternAlreadyDetermined(kPatternPubSub, "x.v1.y", kPatternReqRep).Message(),
            "operation requires pattern 'pubsub', but exchange 'x.v1.y' is already determined "
            "as 'reqrep'");
  EXPECT_EQ(PatternConcurrentlyDetermined(kPatternPair, "x.v1.y", kPatternPubSub).Message(),
            "operation requires pattern 'pair', but exchange 'x.v1.y' was concurrently "
            "determined as 'pubsub'");
}

}  // namespace
}  // namespace belmoric::bus::v1
