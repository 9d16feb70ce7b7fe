/*
 * Builds the answers of a control request: one helper fills in just the payload, the other just
 * the error, so neither produces a reply with both.
 */
#pragma once

#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/core/rpc_handler.h"

// The two shapes of a "plugin.v1.control" answer.
namespace belmoric::plugin_runtime {

inline core::RpcReply ControlReply(std::string payload) {
  core::RpcReply reply;
  reply.payload = std::move(payload);
  return reply;
}

inline core::RpcReply ControlFailure(base::Error error) {
  core::RpcReply reply;
  reply.error = std::move(error);
  return reply;
}

}  // namespace belmoric::plugin_runtime
