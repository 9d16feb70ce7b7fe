/*
 * Tests envelope encoding from a filled message object, publication frames, and the errors for bad
 * input. Exact bytes are compared where the timestamp is fixed; frames stamped from the clock are
 * checked by decoding them and by listing the field numbers present. Failures cover strings that
 * are not UTF-8 and an envelope cut short.
 */
#include "internal/bus/v1/envelope.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/bus/v1/wire_fields.h"

namespace belmoric::bus::v1 {
namespace {

using namespace std::string_literals;
using testing::FieldNumbers;

std::uint64_t NowMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(EnvelopeTest, ExactEncodingWithMetadataInKeyOrder) {
  Envelope envelope;
  envelope.set_source("core");
  envelope.set_timestamp(1700000000000);
  (*envelope.mutable_metadata())["b"] = "2";
  (*envelope.mutable_metadata())["a"] = "1";
  // The explicit length of 2 is needed because the text begins with a NUL, where a C string would
  // end.
  envelope.set_payload(std::string("\0\n", 2));
  auto bytes = marshalEnvelope(envelope);
  ASSERT_TRUE(bytes);
  const std::string expected =
      "\x0a\x04"
      "core"
      "\x10\x80\xd0\x95\xff\xbc\x31"
      "\x1a\x06\x0a\x01"
      "a"
      "\x12\x01"
      "1"
      "\x1a\x06\x0a\x01"
      "b"
      "\x12\x01"
      "2"
      "\x22\x02\x00\x0a"s;
  EXPECT_EQ(*bytes, expected);
}

TEST(EnvelopeTest, ShutdownFrameOnTheWire) {
  std::uint64_t before = NowMillis();
  auto frame = formatPublishMessage("shutdown", "core", {{"triggered_by", "agent.ab12cd34"}}, "");
  std::uint64_t after = NowMillis();
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->starts_with("shutdown\n"));
  // The topic's eight characters and the newline make nine bytes to skip.
  std::string_view encoded = std::string_view(*frame).substr(9);
  EXPECT_EQ(FieldNumbers(encoded), (std::set<int>{1, 2, 3}));
  auto envelope = unmarshalEnvelope(encoded);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->source(), "core");
  EXPECT_GE(envelope->timestamp(), before);
  // The clock readings taken before and after the call bound the stamp, whose exact value cannot
  // be known.
  EXPECT_LE(envelope->timestamp(), after);
  EXPECT_EQ(MetadataOf(*envelope), (core::Metadata{{"triggered_by", "agent.ab12cd34"}}));
  EXPECT_TRUE(envelope->payload().empty());
}

TEST(EnvelopeTest, FrameSplitsAtItsFirstNewlineWhateverThePayloadHolds) {
  const std::string payload = "line one\nline two\n";
  auto frame = formatPublishMessage("t.x", "src", {}, payload);
  ASSERT_TRUE(frame);
  std::size_t newline = frame->find(kFrameSeparator);
  EXPECT_EQ(frame->substr(0, newline), "t.x");
  auto envelope = unmarshalEnvelope(std::string_view(*frame).substr(newline + 1));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->payload(), payload);
  // Field 3 is missing because no metadata was given: a map without entries writes nothing.
  EXPECT_EQ(FieldNumbers(frame->substr(newline + 1)), (std::set<int>{1, 2, 4}));
}

TEST(EnvelopeTest, CreateKeepsWhatItWasGiven) {
  auto created = createAndMarshalEnvelope("me", {{"k", "v"}}, "body");
  ASSERT_TRUE(created);
  auto decoded = unmarshalEnvelope(created->bytes);
  ASSERT_TRUE(decoded);
  // One metadata entry leaves no room for a different map order, so the serialized strings can be
  // compared directly.
  EXPECT_EQ(decoded->SerializeAsString(), created->envelope.SerializeAsString());
  EXPECT_EQ(decoded->payload(), "body");
  EXPECT_EQ(decoded->source(), "me");
}

TEST(EnvelopeTest, Failures) {
  auto bad_source = createAndMarshalEnvelope("\xff", {}, "");
  ASSERT_FALSE(bad_source);
  EXPECT_EQ(bad_source.error().Message(),
            "failed to marshal bus message envelope: field bus.v1.BusMessageEnvelope.source "
            "contains invalid UTF-8");
  EXPECT_FALSE(formatPublishMessage("t", "s", {{"k", "\xc3"}}, ""));
  EXPECT_TRUE(formatPublishMessage("t", "s", {}, "\xff\xfe"));  // payload is raw bytes

  // The length byte 0x10 promises 16 bytes of source, but five follow.
  auto garbage = unmarshalEnvelope("\x0a\x10short");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message(),
            "failed to unmarshal message envelope: cannot parse invalid wire-format data");
}

}  // namespace
}  // namespace belmoric::bus::v1
