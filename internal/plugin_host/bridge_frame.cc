/*
 * Tags each bridge message with a leading type byte and checks that byte on the way back. A
 * decoded payload is a view into the input, so those bytes must outlive the frame.
 */
#include "internal/plugin_host/bridge_frame.h"

namespace belmoric::plugin_host {

std::string encodeBridgeData(std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 1);
  frame.push_back(static_cast<char>(BridgeFrameKind::kData));
  frame.append(payload);
  return frame;
}

std::string encodeBridgeHalfClose() {
  return std::string(1, static_cast<char>(BridgeFrameKind::kHalfClose));
}

base::Result<BridgeFrame> decodeBridgeFrame(std::string_view bytes) {
  if (bytes.empty()) return base::Fail(base::Error("empty bridge frame"));
  const auto type = static_cast<unsigned char>(bytes.front());
  switch (static_cast<BridgeFrameKind>(type)) {
    case BridgeFrameKind::kData:
      return BridgeFrame{BridgeFrameKind::kData, bytes.substr(1)};
    case BridgeFrameKind::kHalfClose:
      // A half-close is exactly one byte: 0x01 0x00 has size 2 and is refused with a count of 1.
      if (bytes.size() > 1) {
        return base::Fail(base::Errorf(
            "half-close bridge frame carries {} unexpected payload bytes", bytes.size() - 1));
      }
      return BridgeFrame{BridgeFrameKind::kHalfClose, {}};
  }
  // Type bytes other than 0x00 and 0x01 fall out of the switch to here.
  return base::Fail(base::Errorf("unknown bridge frame type 0x{:02x}", type));
}

}  // namespace belmoric::plugin_host
