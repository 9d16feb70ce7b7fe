#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/result.h"

namespace belmoric::yamux {

inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// Every stream starts with this much receive window in each direction.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : std::uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

namespace flags {
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
}  // namespace flags

// The reason carried in the length field of a Go Away frame.
enum class GoAwayReason : std::uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

struct Header {
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  // Payload size of Data, window delta of Window Update, opaque value of Ping, reason of Go Away.
  std::uint32_t length = 0;

  bool Has(std::uint16_t flag) const { return (flags & flag) != 0; }
  friend bool operator==(const Header&, const Header&) = default;
};

// Decodes a header; an unknown version or type is an error (the peer broke the protocol).
base::Result<Header> ParseHeader(std::span<const std::uint8_t, kHeaderSize> bytes);

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const Header& header);

}  // namespace belmoric::yamux
