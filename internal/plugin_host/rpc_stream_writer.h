#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "internal/core/plugin_stream_handle.h"
#include "internal/plugin_host/stream_call.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::plugin_host {

// The sending side of a plugin's RPC stream as the RPC manager's send lane drives it. Each Send
// is size-checked, written, and waited for until the transport took it; once the call is
// finishing a Send fails at once, so the lane can outlive the call safely.
class RpcStreamWriter final : public core::PluginRpcStream {
 public:
  using Call = StreamCall<grpc::ByteBuffer, grpc::ByteBuffer>;

  explicit RpcStreamWriter(std::shared_ptr<Call> call) : call_(std::move(call)) {}

  base::Result<> Send(const ::plugin::v1::RpcCall& message) override;

 private:
  const std::shared_ptr<Call> call_;
};

}  // namespace belmoric::plugin_host
