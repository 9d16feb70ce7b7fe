/*
 * Answers the plugin service's calls with gRPC's UNIMPLEMENTED status and a text that names the
 * call. Each handler passes its own name to one shared helper and returns the status it builds,
 * without reading the request, filling the response or touching a stream. Control gets here when a
 * derived server class has not overridden the method that gRPC dispatches to. No state is kept
 * between calls, so no order of calls is needed.
 */
#include "plugin-sdk/proto/plugin/unimplemented_plugin_service.h"

#include <string>
#include <string_view>

namespace belmoric::plugin_proto {
namespace {

// Joins the pieces into an owned string, so Unimplemented("Register") carries the text "method
// Register not implemented". The view is converted to std::string first because a string literal
// and a string_view have no common operator+ to join them.
grpc::Status Unimplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "method " + std::string(method) + " not implemented");
}

}  // namespace

namespace pb = ::plugin::v1;

// The parameters stay unnamed because nothing here reads them. With a status other than OK, gRPC
// sends the client the status and no response message, so leaving the response unfilled loses
// nothing.
grpc::Status UnimplementedPluginServiceServer::Register(grpc::ServerContext*,
                                                        const pb::RegisterRequest*,
                                                        pb::RegisterResponse*) {
  // The name is a hand-written literal that the compiler does not check against the method, so
  // renaming a call means changing both.
  return Unimplemented("Register");
}

grpc::Status UnimplementedPluginServiceServer::Publish(grpc::ServerContext*,
                                                       const pb::PublishRequest*,
                                                       google::protobuf::Empty*) {
  return Unimplemented("Publish");
}

grpc::Status UnimplementedPluginServiceServer::Subscribe(grpc::ServerContext*,
                                                         const pb::SubscribeRequest*,
                                                         pb::SubscribeResponse*) {
  return Unimplemented("Subscribe");
}

grpc::Status UnimplementedPluginServiceServer::Unsubscribe(grpc::ServerContext*,
                                                           const pb::UnsubscribeRequest*,
                                                           pb::UnsubscribeResponse*) {
  return Unimplemented("Unsubscribe");
}

// Server-streaming call: returning without a Write ends the stream at once, so the client's first
// Read fails and the status arrives through Finish.
grpc::Status UnimplementedPluginServiceServer::Receive(grpc::ServerContext*,
                                                       const pb::ReceiveRequest*,
                                                       grpc::ServerWriter<pb::BusMessage>*) {
  return Unimplemented("Receive");
}

// Bidirectional call: it returns before reading anything, so messages the client has already sent
// are dropped and the call closes with the status.
grpc::Status UnimplementedPluginServiceServer::RpcStream(
    grpc::ServerContext*, grpc::ServerReaderWriter<pb::RpcCall, pb::RpcCall>*) {
  return Unimplemented("RpcStream");
}

grpc::Status UnimplementedPluginServiceServer::RegisterRpcHandler(
    grpc::ServerContext*, const pb::RegisterRpcHandlerRequest*, pb::RegisterRpcHandlerResponse*) {
  return Unimplemented("RegisterRpcHandler");
}

grpc::Status UnimplementedPluginServiceServer::NotifyReady(grpc::ServerContext*,
                                                           const pb::NotifyReadyRequest*,
                                                           pb::NotifyReadyResponse*) {
  return Unimplemented("NotifyReady");
}

grpc::Status UnimplementedPluginServiceServer::NotifyStartFailed(
    grpc::ServerContext*, const pb::NotifyStartFailedRequest*, pb::NotifyStartFailedResponse*) {
  return Unimplemented("NotifyStartFailed");
}

grpc::Status UnimplementedPluginServiceServer::BeginDrain(grpc::ServerContext*,
                                                          const pb::BeginDrainRequest*,
                                                          pb::BeginDrainResponse*) {
  return Unimplemented("BeginDrain");
}

grpc::Status UnimplementedPluginServiceServer::ReportWorkloadState(
    grpc::ServerContext*, const pb::ReportWorkloadStateRequest*, pb::ReportWorkloadStateResponse*) {
  return Unimplemented("ReportWorkloadState");
}

grpc::Status UnimplementedPluginServiceServer::CreateStream(grpc::ServerContext*,
                                                            const pb::CreateStreamRequest*,
                                                            pb::CreateStreamResponse*) {
  return Unimplemented("CreateStream");
}

grpc::Status UnimplementedPluginServiceServer::ConnectParticipant(
    grpc::ServerContext*, const pb::ConnectParticipantRequest*, pb::ConnectParticipantResponse*) {
  return Unimplemented("ConnectParticipant");
}

grpc::Status UnimplementedPluginServiceServer::DeleteStream(grpc::ServerContext*,
                                                            const pb::DeleteStreamRequest*,
                                                            google::protobuf::Empty*) {
  return Unimplemented("DeleteStream");
}

// Ends the same way as RpcStream: no frame is read or written before the status closes the call.
grpc::Status UnimplementedPluginServiceServer::StreamBridge(
    grpc::ServerContext*, grpc::ServerReaderWriter<pb::StreamData, pb::StreamData>*) {
  return Unimplemented("StreamBridge");
}

}  // namespace belmoric::plugin_proto
