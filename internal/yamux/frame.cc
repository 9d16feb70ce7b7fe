/*
 * Converts between Header and its 12 bytes on the wire: version, type, two bytes of flags, four of
 * stream id and four of length, each number with its most significant byte first whatever the
 * host's byte order.
 */
#include "internal/yamux/frame.h"

namespace belmoric::yamux {
namespace {

std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t Load32(const std::uint8_t* p) {
  // Widening comes before the shift, since a byte of 0x80 or more shifted by 24 would overflow the
  // value range of int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

base::Result<Header> ParseHeader(std::span<const std::uint8_t, kHeaderSize> bytes) {
  if (bytes[0] != kVersion) return base::Fail(base::Errorf("unsupported version {}", bytes[0]));
  // kGoAway is the highest type, so this check keeps the cast below to named values.
  if (bytes[1] > static_cast<std::uint8_t>(FrameType::kGoAway)) {
    return base::Fail(base::Errorf("unknown frame type {}", bytes[1]));
  }
  return Header{
      .type = static_cast<FrameType>(bytes[1]),
      .flags = Load16(&bytes[2]),
      .stream_id = Load32(&bytes[4]),
      .length = Load32(&bytes[8]),
  };
}

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const Header& header) {
  std::array<std::uint8_t, kHeaderSize> out{};
  out[0] = kVersion;
  out[1] = static_cast<std::uint8_t>(header.type);
  Store16(&out[2], header.flags);
  Store32(&out[4], header.stream_id);
  Store32(&out[8], header.length);
  return out;
}

}  // namespace belmoric::yamux
