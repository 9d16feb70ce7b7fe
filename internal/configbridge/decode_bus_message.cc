/*
 * Splits a publication frame into topic and payload, and gives a frame without a topic an error
 * that tells its length.
 */
#include "internal/configbridge/decode_bus_message.h"

#include "internal/bus/v1/envelope/frame.h"

namespace belmoric::configbridge {

base::Result<BusMessage> DecodeBusMessage(const bus::socket::Message& frame) {
  auto parsed = bus::v1::ParseFrame(frame);
  if (!parsed) {
    // This case replaces the parser's error with new text; the others keep it, wrapped.
    if (base::Is(parsed.error(), bus::v1::ErrFrameWithoutTopic)) {
      return base::Fail(
          base::Errorf("malformed bus frame (len={}, no topic separator)", frame.size()));
    }
    return base::Fail(base::Wrap(parsed.error(), "decode bus envelope"));
  }
  return BusMessage{std::move(parsed->topic), std::move(*parsed->envelope.mutable_payload())};
}

}  // namespace belmoric::configbridge
