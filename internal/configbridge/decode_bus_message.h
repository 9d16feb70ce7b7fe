#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/bus/socket/message.h"

namespace belmoric::configbridge {

struct BusMessage {
  std::string topic;
  std::string payload;
};

// The topic and the envelope's payload of one publication frame; the envelope's source, time and
// metadata are dropped. Fails with "malformed bus frame (len=N, no topic separator)" or
// "decode bus envelope: ...".
base::Result<BusMessage> DecodeBusMessage(const bus::socket::Message& frame);

}  // namespace belmoric::configbridge
