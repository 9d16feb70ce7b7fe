#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::plugin_host {

// One message on a data stream's pair socket: a type byte, then the payload of a data frame.
enum class BridgeFrameKind : unsigned char {
  kData = 0x00,
  // The sender will send no more data; the frame has no payload.
  kHalfClose = 0x01,
};

struct BridgeFrame {
  BridgeFrameKind kind;
  // Points into the decoded bytes; empty for a half-close.
  std::string_view payload;
};

// 0x00 followed by the payload; an empty payload gives the single byte 0x00.
std::string encodeBridgeData(std::string_view payload);
// The single byte 0x01.
std::string encodeBridgeHalfClose();
// "empty bridge frame", "half-close bridge frame carries N unexpected payload bytes" or
// "unknown bridge frame type 0xNN" for bytes that are not a frame.
base::Result<BridgeFrame> decodeBridgeFrame(std::string_view bytes);

}  // namespace belmoric::plugin_host
