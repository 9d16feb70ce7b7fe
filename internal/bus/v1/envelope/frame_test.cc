/*
 * Tests that frames built by formatPublishMessage come back intact from ParseFrame, and that
 * malformed ones fail with the right error. The two failures are kept apart: a frame with no
 * newline gives ErrFrameWithoutTopic, while a bad envelope gives the decoder's message. FrameTopic
 * is checked on its own, as it accepts frames that ParseFrame refuses.
 */
#include "internal/bus/v1/envelope/frame.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/bus/v1/envelope/wire_fields.h"

namespace belmoric::bus::v1 {
namespace {

TEST(FrameTest, ParsesWhatThePublisherFormatsWhateverThePayloadHolds) {
  // Newlines in the payload show that later separators are left to the envelope.
  const std::string payload = "line one\nline two\n";
  auto formatted = formatPublishMessage("t.x", "src", {{"k", "v"}}, payload);
  ASSERT_TRUE(formatted);
  auto frame = ParseFrame(socket::Message(*formatted));
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(frame->topic, "t.x");
  EXPECT_EQ(frame->envelope.source(), "src");
  EXPECT_EQ(MetadataOf(frame->envelope), (core::Metadata{{"k", "v"}}));
  EXPECT_EQ(frame->envelope.payload(), payload);
  EXPECT_EQ(FrameTopic(*formatted), "t.x");
  EXPECT_EQ(testing::FieldNumbers(formatted->substr(formatted->find('\n') + 1)),
            (std::set<int>{1, 2, 3, 4}));
}

TEST(FrameTest, RefusesAFrameWithoutSeparatorOrWithABrokenEnvelope) {
  auto no_separator = ParseFrame(socket::Message("topic-only"));
  ASSERT_FALSE(no_separator);
  EXPECT_TRUE(base::Is(no_separator.error(), ErrFrameWithoutTopic));

  // A length that runs past the end of the bytes.
  auto broken = ParseFrame(socket::Message("t\n\x0a\x10short"));
  ASSERT_FALSE(broken);
  EXPECT_FALSE(base::Is(broken.error(), ErrFrameWithoutTopic));
  EXPECT_EQ(broken.error().Message(), "cannot parse invalid wire-format data");
}

TEST(FrameTest, AnEmptyTopicOrEnvelopeIsStillAFrame) {
  // Nothing follows the newline, and zero bytes are a valid protobuf encoding in which each field
  // has its default value.
  auto empty = ParseFrame(socket::Message("\n"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->topic, "");
  EXPECT_EQ(empty->envelope.source(), "");
}

TEST(FrameTest, TopicIsTheTextBeforeTheFirstNewline) {
  const struct {
    std::string_view frame;
    std::string_view topic;
  } cases[] = {{"a.b\nrest\nmore", "a.b"}, {"\nrest", ""}, {"no-newline", "no-newline"}, {"", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(FrameTopic(c.frame), c.topic) << c.frame;
}

}  // namespace
}  // namespace belmoric::bus::v1
