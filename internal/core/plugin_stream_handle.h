#pragma once

#include <cstdint>

#include "internal/base/result.h"
#include "internal/base/signal.h"

namespace plugin::v1 {
class RpcCall;
}  // namespace plugin::v1

namespace belmoric::core {

// The server end of one plugin's RPC stream, as the plugin host service hands it to the RPC
// manager: Send writes one call and returns once the transport has taken it or failed. It is
// called by one sender at a time. Once the gRPC call has ended it must fail at once instead of
// touching the call.
class PluginRpcStream {
 public:
  virtual ~PluginRpcStream() = default;
  virtual base::Result<> Send(const ::plugin::v1::RpcCall& call) = 0;
};

// One plugin's RPC stream as the RPC manager holds it. Every message the agent sends to the
// plugin goes through Send, which serialises the sends of all callers and gives up on a stream
// whose transport stays blocked; Wedged closes, for good, when that happened.
class PluginStreamHandle {
 public:
  virtual ~PluginStreamHandle() = default;
  virtual base::Result<> Send(::plugin::v1::RpcCall call) = 0;
  virtual std::uint64_t StreamID() const = 0;
  virtual const base::Signal& Wedged() const = 0;
};

}  // namespace belmoric::core
