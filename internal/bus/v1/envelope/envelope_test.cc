/*
 * Tests the envelope encoder against literal bytes and against protobuf's own serializer, then
 * checks that the decoders recover what was encoded. Several tests concern messages whose payload
 * sits in a separate tail: they must read whole as the plain encoding, and their payload must
 * reach the reader without being copied. Since the marshalling functions stamp the current time,
 * tests either bracket it between two clock readings or reuse the decoded timestamp. The last test
 * covers invalid UTF-8 and truncated input.
 */
#include "internal/bus/v1/envelope/envelope.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/bus/v1/envelope/wire_fields.h"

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
  // The metadata is given with "b" first to show that the output order does not follow the
  // argument order. The s suffix keeps the leading NUL in the payload, which a plain C string
  // would end at.
  auto bytes = EncodeEnvelope("core", 1700000000000, {{"b", "2"}, {"a", "1"}}, "\0\n"s);
  ASSERT_TRUE(bytes);
  // The literals are split after hex escapes because an escape takes in as many hex digits as
  // follow: "\x04core" would read the c as part of the number.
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

TEST(EnvelopeTest, EncodingMatchesTheSchemaLibrary) {
  struct Case {
    std::string source;
    std::uint64_t timestamp;
    core::Metadata metadata;
    std::string payload;
  };
  // Covers the omission of defaults, an entry that is written although both strings are empty,
  // multi-byte characters, and long varints. The length 300 takes two bytes, 20000 and 70000 take
  // three, and UINT64_MAX takes ten.
  const Case cases[] = {
      {"", 0, {}, ""},
      {"", 0, {{"", ""}}, ""},
      {"agent-bus", 1, {{"__rpc_error", ""}, {"k\xc3\xa9", "v\xe2\x82\xac"}}, ""},
      {std::string(300, 's'),
       UINT64_MAX,
       {{std::string(200, 'k'), std::string(20000, 'v')}},
       std::string(70000, '\0')},
  };
  for (const auto& c : cases) {
    Envelope reference;
    reference.set_source(c.source);
    reference.set_timestamp(c.timestamp);
    reference.mutable_metadata()->insert(c.metadata.begin(), c.metadata.end());
    reference.set_payload(c.payload);
    std::string expected;
    {
      // The inner block matters: the coded stream hands its last buffered bytes to `expected` when
      // it is destroyed, so the string is complete only after the block ends.
      google::protobuf::io::StringOutputStream stream(&expected);
      google::protobuf::io::CodedOutputStream coded(&stream);
      // Makes protobuf sort map entries by key, without which their order would be unspecified and
      // could not be compared.
      coded.SetSerializationDeterministic(true);
      ASSERT_TRUE(reference.SerializeToCodedStream(&coded));
    }
    auto encoded = EncodeEnvelope(c.source, c.timestamp, c.metadata, c.payload);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, expected) << c.source.substr(0, 10);
  }
}

TEST(EnvelopeTest, ShutdownFrameOnTheWire) {
  std::uint64_t before = NowMillis();
  auto frame = formatPublishMessage("shutdown", "core", {{"triggered_by", "agent.ab12cd34"}}, "");
  std::uint64_t after = NowMillis();
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->starts_with("shutdown\n"));
  // Skips "shutdown" and its newline, 8 + 1 = 9 bytes. Field 4 is absent from the expected set
  // because the payload is empty.
  std::string_view encoded = std::string_view(*frame).substr(9);
  EXPECT_EQ(FieldNumbers(encoded), (std::set<int>{1, 2, 3}));
  auto envelope = unmarshalEnvelope(encoded);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->source(), "core");
  EXPECT_GE(envelope->timestamp(), before);
  EXPECT_LE(envelope->timestamp(), after);
  EXPECT_EQ(MetadataOf(*envelope), (core::Metadata{{"triggered_by", "agent.ab12cd34"}}));
  EXPECT_TRUE(envelope->payload().empty());
}

TEST(EnvelopeTest, CreateKeepsWhatItWasGiven) {
  auto created = createAndMarshalEnvelope("me", {{"k", "v"}}, "body");
  ASSERT_TRUE(created);
  auto decoded = unmarshalEnvelope(created->bytes);
  ASSERT_TRUE(decoded);
  // With a single metadata entry the map order cannot make the two serializations differ.
  EXPECT_EQ(decoded->SerializeAsString(), created->envelope.SerializeAsString());
  EXPECT_EQ(decoded->payload(), "body");
  EXPECT_EQ(decoded->source(), "me");
}

// The payload travels apart from the other fields, and the message read whole is the envelope's
// exact encoding.
TEST(EnvelopeTest, AMessageWithThePayloadApartReadsWholeAsTheEncoding) {
  const core::Metadata metadata{{"__rpc_method", "m"}, {"k", "v"}};
  // 127 and 128 lie on either side of the step from a one-byte to a two-byte length, and 0 is the
  // case without a tail.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    std::string payload(size, 'p');
    const char* payload_bytes = payload.data();
    auto message = MarshalEnvelopeMessage("me", metadata, std::move(payload));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->has_tail(), size > 0);
    auto whole = DecodeEnvelope(message->view());
    ASSERT_TRUE(whole);
    // The message was stamped from the clock, so the expected bytes are built with the timestamp
    // it carries.
    auto expected = EncodeEnvelope("me", whole->timestamp(), metadata, std::string(size, 'p'));
    ASSERT_TRUE(expected);
    EXPECT_EQ(message->view(), *expected);

    auto decoded = DecodeMessage(*message);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->envelope().source(), "me");
    EXPECT_EQ(MetadataOf(decoded->envelope()), metadata);
    EXPECT_EQ(decoded->payload(), std::string(size, 'p'));
    if (size > 0) {
      EXPECT_EQ(decoded->payload().data(), message->tail().data()) << "copied";
    }
    // Short strings usually live inside the string object and change address when moved, so the
    // address is compared only for sizes that need the heap. The message is reset first to leave
    // `decoded` as the last holder of the tail.
    if (size >= 128) {
      *message = socket::Message();
      EXPECT_EQ(std::move(*decoded).TakePayload().data(), payload_bytes) << "copied";
    }
  }
}

// A message in two parts that are not fields and payload decodes as its bytes do whole.
TEST(EnvelopeTest, AMessageSplitAnywhereDecodesAsItsBytesWhole) {
  auto bytes = EncodeEnvelope("me", 1700000000000, {{"k", "v"}}, "payload");
  ASSERT_TRUE(bytes);
  // Both ends are included, giving an empty head and an empty tail. The encoding is 28 bytes long,
  // and at split 21 the head ends with 22 07, the prefix of the seven-byte payload.
  for (std::size_t split = 0; split <= bytes->size(); ++split) {
    SCOPED_TRACE(split);
    auto decoded = DecodeMessage(socket::Message(bytes->substr(0, split), bytes->substr(split)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->envelope().source(), "me");
    EXPECT_EQ(decoded->envelope().timestamp(), 1700000000000u);
    EXPECT_EQ(MetadataOf(decoded->envelope()), (core::Metadata{{"k", "v"}}));
    EXPECT_EQ(decoded->payload(), "payload");
  }
  // With no tail, the payload is taken from the envelope instead.
  auto from_whole = DecodeMessage(socket::Message(*bytes));
  ASSERT_TRUE(from_whole);
  EXPECT_EQ(std::move(*from_whole).TakePayload(), "payload");

  // Fields that do not parse fail as they do whole, though the payload's prefix is in place.
  auto broken = DecodeMessage(socket::Message("\x0a\x10short\x22\x01"s, "p"));
  // The source claims 0x10 = 16 bytes but only the five of "short" remain once the prefix 22 01 is
  // cut off.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "cannot parse invalid wire-format data");
}

TEST(EnvelopeTest, Failures) {
  auto bad_source = createAndMarshalEnvelope("\xff", {}, "");
  ASSERT_FALSE(bad_source);
  EXPECT_EQ(bad_source.error().Message(),
            "failed to marshal bus message envelope: field bus.v1.BusMessageEnvelope.source "
            "contains invalid UTF-8");
  // 0xc3 opens a two-byte sequence that never finishes; the key on the next line encodes a
  // surrogate, which UTF-8 does not allow.
  EXPECT_FALSE(formatPublishMessage("t", "s", {{"k", "\xc3"}}, ""));
  EXPECT_FALSE(MarshalNewEnvelope("s", {{"\xed\xa0\x80", "surrogate"}}, ""));
  EXPECT_TRUE(formatPublishMessage("t", "s", {}, "\xff\xfe"));  // payload is raw bytes

  auto garbage = unmarshalEnvelope("\x0a\x10short");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message(),
            "failed to unmarshal message envelope: cannot parse invalid wire-format data");
}

}  // namespace
}  // namespace belmoric::bus::v1
