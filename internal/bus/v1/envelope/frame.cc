/*
 * Splits a publication frame at its first newline into topic and envelope, or reads the topic
 * alone without parsing the rest.
 */
#include "internal/bus/v1/envelope/frame.h"

namespace belmoric::bus::v1 {

base::Result<Frame> ParseFrame(const socket::Message& frame) {
  Frame parsed;
  if (auto done = ParseFrameInto(frame, parsed); !done) return base::Fail(done.error());
  return parsed;
}

base::Result<> ParseFrameInto(const socket::Message& frame, Frame& out) {
  const std::string_view bytes = frame.view();
  const std::size_t separator = bytes.find(kFrameSeparator);
  if (separator == std::string_view::npos) return base::Fail(ErrFrameWithoutTopic);
  if (auto decoded = DecodeEnvelopeInto(bytes.substr(separator + 1), out.envelope); !decoded) {
    return base::Fail(decoded.error());
  }
  // Assigned last, so a failed parse leaves the old topic in place, though the envelope may
  // already have changed.
  out.topic.assign(bytes.substr(0, separator));
  return {};
}

std::string_view FrameTopic(std::string_view frame) {
  // Without a separator, find returns npos and substr then yields the whole frame.
  return frame.substr(0, frame.find(kFrameSeparator));
}

}  // namespace belmoric::bus::v1
