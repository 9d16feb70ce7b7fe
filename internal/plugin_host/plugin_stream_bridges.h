#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <memory>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/plugin_host/plugin_service_part.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::plugin_host {

// The plugin's streams: creating, joining and deleting them through the streams controller
// (stream_calls.cc), and the StreamBridge calls that carry a stream's data between the plugin
// and its peer (stream_bridges.cc). A plugin holds at most so many bridges at once; each is
// served by a session whose tasks are the service's (see PluginServicePart).
//
// mu_ guards the count of open bridges; nothing else is done under it.
class PluginStreamBridges : private PluginServicePart {
 public:
  using PluginServicePart::PluginServicePart;

  grpc::Status CreateStream(const CallCredentials& caller,
                            const ::plugin::v1::CreateStreamRequest& request,
                            ::plugin::v1::CreateStreamResponse& response);
  grpc::Status ConnectParticipant(const CallCredentials& caller,
                                  const ::plugin::v1::ConnectParticipantRequest& request,
                                  ::plugin::v1::ConnectParticipantResponse& response);
  grpc::Status DeleteStream(const CallCredentials& caller,
                            const ::plugin::v1::DeleteStreamRequest& request);

  // The reactor of a StreamBridge call; it keeps `owner` alive until gRPC is done with the call.
  grpc::ServerBidiReactor<::plugin::v1::StreamData, ::plugin::v1::StreamData>* Open(
      grpc::CallbackServerContext* context, std::shared_ptr<const void> owner);

 private:
  // A place among the open bridges, or false at the limit.
  bool reserveStreamBridge();
  void releaseStreamBridge();

  base::Mutex mu_;
  std::size_t open_bridges_ BELMORIC_GUARDED_BY(mu_) = 0;
};

}  // namespace belmoric::plugin_host
