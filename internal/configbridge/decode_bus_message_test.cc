/*
 * Checks the frame decoder with frames from the bus's own formatter and with handwritten ones,
 * first those it accepts, then those it refuses. Both tests walk a table and trace the current
 * row, so a failure shows which one it was.
 */
#include "internal/configbridge/decode_bus_message.h"

#include <gtest/gtest.h>

#include "internal/bus/v1/envelope/envelope.h"

namespace belmoric::configbridge {
namespace {

std::string Frame(std::string_view topic, std::string_view payload) {
  auto frame = bus::v1::formatPublishMessage(topic, "agent-core:test", {{"k", "v"}}, payload);
  // ASSERT cannot be used in a function that returns a value, so a failed format is recorded and
  // an empty frame returned.
  EXPECT_TRUE(frame) << frame.error().Message();
  return frame.value_or("");
}

TEST(DecodeBusMessageTest, SplitsAtTheFirstNewlineAndKeepsOnlyThePayload) {
  struct Case {
    std::string name;
    std::string frame;
    std::string topic;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"ordinary", Frame("agent.runtime", "push"), "agent.runtime", "push"},
      // The envelope's first field starts with a newline byte, and so may the payload.
      {"several newlines", Frame("agent.x", "\na\nb\n"), "agent.x", "\na\nb\n"},
      {"empty envelope", "agent.x\n", "agent.x", ""},
      {"empty topic", "\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeBusMessage(bus::socket::Message(c.frame));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->topic, c.topic);
    EXPECT_EQ(decoded->payload, c.payload);
  }
}

TEST(DecodeBusMessageTest, Refusals) {
  struct Case {
    std::string frame;
    std::string error;
  };
  // The first two rows have no newline and fail at the topic; the third has one and fails only at
  // the envelope behind it.
  const std::vector<Case> cases = {
      {"agent.x", "malformed bus frame (len=7, no topic separator)"},
      {"", "malformed bus frame (len=0, no topic separator)"},
      {"agent.x\n\xff\xff", "decode bus envelope: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto decoded = DecodeBusMessage(bus::socket::Message(c.frame));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace belmoric::configbridge
