#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace belmoric::core {

// String attributes of a bus message (envelope metadata).
using Metadata = std::map<std::string, std::string>;

// The outcome of one request: what a handler answers and what a requester gets back. Payload and
// metadata travel with the error: a handler's payload is kept in its reply, and a requester reads
// "__rpc_error_source" from the metadata of a failed reply.
struct RpcReply {
  std::string payload;
  Metadata metadata;
  std::optional<base::Error> error;

  bool ok() const { return !error.has_value(); }
};

// One request handler: exchange, method, caller identity (the request's source), the request
// metadata (still holding "__rpc_method") and the payload.
using RpcHandlerFunc = std::function<RpcReply(
    const std::string& exchange, const std::string& method, const std::string& source,
    const Metadata& metadata, const std::string& payload)>;

}  // namespace belmoric::core
