/*
 * Declares a service base class that overrides the generated handlers with versions that fail by
 * name. A plugin host derives from it and overrides the calls it serves; virtual dispatch sends
 * the remaining ones to the defaults. The class adds no fields, so a derived server must hold its
 * own state and guard it, since gRPC's synchronous server can run handlers on several threads at
 * once.
 */
#pragma once

#include <grpcpp/grpcpp.h>

#include "proto/plugin/plugin.grpc.pb.h"

namespace belmoric::plugin_proto {

// The base of every implementation of "plugin.v1.PluginService". A method left without an
// implementation answers Unimplemented with "method <Name> not implemented", so a plugin can tell
// which call it made; the generated base would answer with an empty message.
class UnimplementedPluginServiceServer : public ::plugin::v1::PluginService::Service {
 public:
  // The override keyword ties each signature to the generated service, so a changed request or
  // response type in the proto stops the build here. A call newly added to the proto gives no such
  // error: until it is declared here too, it falls through to the generated base and its empty
  // message.
  grpc::Status Register(grpc::ServerContext* context, const ::plugin::v1::RegisterRequest* request,
                        ::plugin::v1::RegisterResponse* response) override;
  // Derived classes should mark their own versions override as well. A signature that differs
  // slightly would otherwise hide this method instead of replacing it, and clients would keep
  // getting the default answer.
  grpc::Status Publish(grpc::ServerContext* context, const ::plugin::v1::PublishRequest* request,
                       google::protobuf::Empty* response) override;
  grpc::Status Subscribe(grpc::ServerContext* context,
                         const ::plugin::v1::SubscribeRequest* request,
                         ::plugin::v1::SubscribeResponse* response) override;
  grpc::Status Unsubscribe(grpc::ServerContext* context,
                           const ::plugin::v1::UnsubscribeRequest* request,
                           ::plugin::v1::UnsubscribeResponse* response) override;
  // The stream stays open for as long as an overriding handler runs, and its return value becomes
  // the final status of the call.
  grpc::Status Receive(grpc::ServerContext* context, const ::plugin::v1::ReceiveRequest* request,
                       grpc::ServerWriter<::plugin::v1::BusMessage>* writer) override;
  // One stream object carries both directions, with RpcCall as the type read and the type written.
  grpc::Status RpcStream(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<::plugin::v1::RpcCall, ::plugin::v1::RpcCall>* stream) override;
  grpc::Status RegisterRpcHandler(grpc::ServerContext* context,
                                  const ::plugin::v1::RegisterRpcHandlerRequest* request,
                                  ::plugin::v1::RegisterRpcHandlerResponse* response) override;
  grpc::Status NotifyReady(grpc::ServerContext* context,
                           const ::plugin::v1::NotifyReadyRequest* request,
                           ::plugin::v1::NotifyReadyResponse* response) override;
  grpc::Status NotifyStartFailed(grpc::ServerContext* context,
                                 const ::plugin::v1::NotifyStartFailedRequest* request,
                                 ::plugin::v1::NotifyStartFailedResponse* response) override;
  grpc::Status BeginDrain(grpc::ServerContext* context,
                          const ::plugin::v1::BeginDrainRequest* request,
                          ::plugin::v1::BeginDrainResponse* response) override;
  grpc::Status ReportWorkloadState(grpc::ServerContext* context,
                                   const ::plugin::v1::ReportWorkloadStateRequest* request,
                                   ::plugin::v1::ReportWorkloadStateResponse* response) override;
  grpc::Status CreateStream(grpc::ServerContext* context,
                            const ::plugin::v1::CreateStreamRequest* request,
                            ::plugin::v1::CreateStreamResponse* response) override;
  grpc::Status ConnectParticipant(grpc::ServerContext* context,
                                  const ::plugin::v1::ConnectParticipantRequest* request,
                                  ::plugin::v1::ConnectParticipantResponse* response) override;
  grpc::Status DeleteStream(grpc::ServerContext* context,
                            const ::plugin::v1::DeleteStreamRequest* request,
                            google::protobuf::Empty* response) override;
  grpc::Status StreamBridge(grpc::ServerContext* context,
                            grpc::ServerReaderWriter<::plugin::v1::StreamData,
                                                     ::plugin::v1::StreamData>* stream) override;
};

}  // namespace belmoric::plugin_proto
