#include "internal/bus/v1/envelope/frame.h"

namespace belmoric::bus::v1 {

base::Result<Frame> ParseFrame(const socket::Message& frame) {
  const std::string_view bytes = frame.view();
  const std::size_t separator = bytes.find(kFrameSeparator);
  if (separator == std::string_view::npos) return base::Fail(ErrFrameWithoutTopic);
  auto envelope = DecodeEnvelope(bytes.substr(separator + 1));
  if (!envelope) return base::Fail(envelope.error());
  return Frame{std::string(bytes.substr(0, separator)), std::move(*envelope)};
}

std::string_view FrameTopic(std::string_view frame) {
  return frame.substr(0, frame.find(kFrameSeparator));
}

}  // namespace belmoric::bus::v1
