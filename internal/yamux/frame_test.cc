/*
 * Checks the header codec against bytes written out by hand, so that a mistake made alike in
 * encoding and decoding cannot cancel itself out.
 */
#include "internal/yamux/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace belmoric::yamux {
namespace {

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

TEST(FrameTest, HeadersMatchTheirBytes) {
  struct Case {
    Header header;
    HeaderBytes bytes;
  };
  // The window delta 0x40000 must appear as 0, 4, 0, 0, which pins the byte order; the row of all
  // ones shows that no field loses high bits.
  const Case cases[] = {
      {{FrameType::kData, 0, 1, 5}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
      {{FrameType::kWindowUpdate, flags::kSyn, 3, 0x40000}, {0, 1, 0, 1, 0, 0, 0, 3, 0, 4, 0, 0}},
      {{FrameType::kWindowUpdate, flags::kAck, 2, 0}, {0, 1, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0}},
      {{FrameType::kData, flags::kFin, 0x01020304, 0}, {0, 0, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0}},
      {{FrameType::kWindowUpdate, flags::kRst, 7, 0}, {0, 1, 0, 8, 0, 0, 0, 7, 0, 0, 0, 0}},
      {{FrameType::kPing, flags::kSyn, 0, 0xdeadbeef},
       {0, 2, 0, 1, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
      {{FrameType::kGoAway, 0, 0, 1}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{FrameType::kData, 0xffff, 0xffffffff, 0xffffffff},
       {0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeHeader(c.header), c.bytes);
    auto parsed = ParseHeader(c.bytes);
    // Stops the test here on a failed parse, before the result is dereferenced.
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(*parsed, c.header);
  }
}

TEST(FrameTest, UnknownVersionOrTypeIsRefused) {
  // The first two rows pair a wrong version with a valid type, the last two version 0 with types
  // 4, just past kGoAway, and 255.
  const HeaderBytes refused[] = {
      {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
      {0xff, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
      {0, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
  };
  for (const auto& bytes : refused)
    EXPECT_FALSE(ParseHeader(bytes));
}

}  // namespace
}  // namespace belmoric::yamux
