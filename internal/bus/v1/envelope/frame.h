#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/bus/socket/message.h"
#include "internal/bus/v1/envelope/envelope.h"

namespace belmoric::bus::v1 {

// A publication frame without the newline that ends its topic.
inline const base::Error ErrFrameWithoutTopic("frame has no topic separator");

// A publication as a subscriber receives it.
struct Frame {
  std::string topic;
  Envelope envelope;
};

// Splits a publication frame at its first newline and decodes the envelope after it. Fails with
// ErrFrameWithoutTopic, or with the decoder's own error (DecodeEnvelope) for a broken envelope.
base::Result<Frame> ParseFrame(const socket::Message& frame);
// As ParseFrame, into `out`, whose buffers are kept and reused where they are large enough.
base::Result<> ParseFrameInto(const socket::Message& frame, Frame& out);

// The topic of a publication frame without decoding its envelope; the whole frame when it has no
// separator.
std::string_view FrameTopic(std::string_view frame);

}  // namespace belmoric::bus::v1
