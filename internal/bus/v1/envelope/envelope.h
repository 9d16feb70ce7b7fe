#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bus.pb.h"
#include "internal/base/result.h"
#include "internal/bus/socket/message.h"
#include "internal/core/rpc_handler.h"

namespace belmoric::bus::v1 {

using Envelope = ::bus::v1::BusMessageEnvelope;

// Metadata keys that belong to the bus and the agent's routing.
inline constexpr std::string_view kReservedKeyPrefix = "__";
inline constexpr std::string_view kRpcMethodKey = "__rpc_method";
inline constexpr std::string_view kRpcErrorKey = "__rpc_error";
inline constexpr std::string_view kRpcErrorSourceKey = "__rpc_error_source";
inline constexpr std::string_view kSourceKey = "__source";

// Origins of a failed request ("__rpc_error_source") that the bus writes itself.
inline constexpr std::string_view kErrorSourceHandler = "handler";
inline constexpr std::string_view kErrorSourceInternal = "internal";

// The source of every normal reply.
inline constexpr std::string_view kReplySource = "agent-bus";

// Separates the topic from the envelope in a publish/subscribe frame.
inline constexpr char kFrameSeparator = '\n';

struct MarshaledEnvelope {
  Envelope envelope;
  std::string bytes;
};

// The encoding of an envelope with these fields: fields holding their default value are left
// out, map entries are written in key order with both key and value. Strings must be UTF-8.
base::Result<std::string> EncodeEnvelope(std::string_view source, std::uint64_t timestamp_ms,
                                         const core::Metadata& metadata, std::string_view payload);

// The encoding of an envelope stamped with the current time, without building the message
// object: what requests and replies send.
base::Result<std::string> MarshalNewEnvelope(std::string_view source,
                                             const core::Metadata& metadata,
                                             std::string_view payload);

// As MarshalNewEnvelope, as a message whose tail is the payload, moved in: a receiver that decodes
// it with DecodeMessage reads or takes the payload without a copy. Read whole, its bytes are those
// MarshalNewEnvelope would write.
base::Result<socket::Message> MarshalEnvelopeMessage(std::string_view source,
                                                     const core::Metadata& metadata,
                                                     std::string payload);

// An envelope decoded from a message. The payload of a message that keeps it as its tail stays in
// the message: read in place, or taken without a copy by the last holder.
class DecodedEnvelope {
 public:
  DecodedEnvelope(Envelope envelope, socket::Message message)
      : envelope_(std::move(envelope)), message_(std::move(message)) {}

  // Every field; the payload only when it is not the message's tail (use payload()).
  const Envelope& envelope() const { return envelope_; }
  const std::string& payload() const;
  std::string TakePayload() &&;

 private:
  Envelope envelope_;
  socket::Message message_;  // empty when the payload is in the envelope
};

// Decodes any message holding an encoded envelope, as DecodeEnvelope does its bytes.
base::Result<DecodedEnvelope> DecodeMessage(socket::Message message);

// An envelope stamped with the current time, and its encoding.
base::Result<MarshaledEnvelope> createAndMarshalEnvelope(std::string_view source,
                                                         const core::Metadata& metadata,
                                                         const std::string& payload);

// The topic, one newline, then the encoded envelope: the frame of a publication.
base::Result<std::string> formatPublishMessage(std::string_view topic, std::string_view source,
                                               const core::Metadata& metadata,
                                               std::string_view payload);

// The decoding error is the wire format's own.
base::Result<Envelope> DecodeEnvelope(std::string_view bytes);
// As DecodeEnvelope, into `envelope`, whose fields' buffers are kept and reused where they are
// large enough.
base::Result<> DecodeEnvelopeInto(std::string_view bytes, Envelope& envelope);
// As DecodeEnvelope, the error reading "failed to unmarshal message envelope: ...".
base::Result<Envelope> unmarshalEnvelope(std::string_view bytes);

core::Metadata MetadataOf(const Envelope& envelope);

}  // namespace belmoric::bus::v1
