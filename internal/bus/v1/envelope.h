#pragma once

#include <string>
#include <string_view>

#include "bus.pb.h"
#include "internal/base/result.h"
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

// An envelope stamped with the current time, and its encoding.
base::Result<MarshaledEnvelope> createAndMarshalEnvelope(std::string_view source,
                                                         const core::Metadata& metadata,
                                                         const std::string& payload);

// The topic, one newline, then the encoded envelope: the frame of a publication.
base::Result<std::string> formatPublishMessage(std::string_view topic, std::string_view source,
                                               const core::Metadata& metadata,
                                               const std::string& payload);

// The encoding of any envelope; map entries are written in key order.
base::Result<std::string> marshalEnvelope(const Envelope& envelope);

// The decoding error is the wire format's own.
base::Result<Envelope> DecodeEnvelope(std::string_view bytes);
// As DecodeEnvelope, the error reading "failed to unmarshal message envelope: ...".
base::Result<Envelope> unmarshalEnvelope(std::string_view bytes);

core::Metadata MetadataOf(const Envelope& envelope);

}  // namespace belmoric::bus::v1
