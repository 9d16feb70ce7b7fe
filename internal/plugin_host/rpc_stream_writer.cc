#include "internal/plugin_host/rpc_stream_writer.h"

#include <chrono>

#include "internal/plugin_host/message_limits.h"
#include "internal/plugin_host/status_error.h"

namespace belmoric::plugin_host {

base::Result<> RpcStreamWriter::Send(const ::plugin::v1::RpcCall& message) {
  // An oversized write would make the transport cancel the whole call; refusing it here keeps
  // the stream and fails only this message.
  if (auto refusal = OutboundSizeRefusal(message.ByteSizeLong())) {
    return base::Fail(StatusError(*refusal));
  }
  grpc::Slice slice(message.SerializeAsString());
  auto written = call_->StartWrite(grpc::ByteBuffer(&slice, 1));
  if (!written) return base::Fail(base::Error("rpc stream is closing"));
  // No deadline here: the send lane bounds the wait, and the call's end completes the write.
  auto ok = written->WaitUntil(base::MonoClock::time_point::max());
  if (!ok || !*ok) return base::Fail(base::Error("rpc stream closed by the transport"));
  return {};
}

}  // namespace belmoric::plugin_host
