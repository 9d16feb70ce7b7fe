/*
 * Checks the bridge frame encoding byte by byte, then decodes encoded frames again, and last pins
 * the exact error text for input that is not a frame.
 */
#include "internal/plugin_host/bridge_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace belmoric::plugin_host {
namespace {

using namespace std::string_literals;

TEST(BridgeFrameTest, EncodesDataAndHalfCloseAsTheirTypeByteFirst) {
  // The s suffix keeps the zero byte; as a plain C string this literal would compare as empty.
  EXPECT_EQ(encodeBridgeData(""), "\x00"s);
  EXPECT_EQ(encodeBridgeData("ab\x00"s), "\x00"s + "ab\x00"s);
  EXPECT_EQ(encodeBridgeHalfClose(), "\x01"s);
}

TEST(BridgeFrameTest, DecodesWhatItEncodes) {
  // Payload bytes that equal type bytes must pass through unchanged, and 70000 bytes is more than
  // a 16-bit length could hold.
  const std::string payloads[] = {""s, "x"s, "\x01\x00\xff"s, std::string(70000, 'p')};
  for (const auto& payload : payloads) {
    // The frame needs a name because the decoded payload points into it; a temporary would be gone
    // before the comparison.
    const std::string frame = encodeBridgeData(payload);
    auto decoded = decodeBridgeFrame(frame);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->kind, BridgeFrameKind::kData);
    EXPECT_EQ(decoded->payload, payload);
  }
  auto half_close = decodeBridgeFrame(encodeBridgeHalfClose());
  ASSERT_TRUE(half_close);
  EXPECT_EQ(half_close->kind, BridgeFrameKind::kHalfClose);
  EXPECT_TRUE(half_close->payload.empty());
}

TEST(BridgeFrameTest, RefusesBytesThatAreNotAFrame) {
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {""s, "empty bridge frame"},
      {"\x01\x00"s, "half-close bridge frame carries 1 unexpected payload bytes"},
      {"\x01xyz"s, "half-close bridge frame carries 3 unexpected payload bytes"},
      {"\x02"s, "unknown bridge frame type 0x02"},
      {"\xab payload"s, "unknown bridge frame type 0xab"},
      {"\xff"s, "unknown bridge frame type 0xff"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeBridgeFrame(c.bytes);
    ASSERT_FALSE(decoded) << "accepted " << c.error;
    EXPECT_EQ(decoded.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace belmoric::plugin_host
