/*
 * Puts the gRPC service for one plugin together and routes its calls. The constructor wires the
 * collaborators around one shared environment, and an RPC method then does little more than unpack
 * its arguments and pass them to the collaborator that keeps the state for it. Unary calls other
 * than Register take along the caller's credentials, read from the call context, while the
 * streaming calls pass on the context itself together with shared ownership of the service.
 * NewPluginGRPCServer checks the arguments before it builds the object, and the destructor signals
 * the stop before it joins the tasks.
 */
#include "internal/plugin_host/server.h"

#include <utility>

namespace belmoric::plugin_host {
namespace {

// Shared by the server's own logger, which adds the plugin id, and by the factory's logger, which
// is needed before a server exists.
constexpr std::string_view kComponent = "agent-core:grpc-server";

}  // namespace

// The parameters are moved into env_ first, so the later initialisers read env_.plugin_id and
// env_.options instead of the emptied parameters. This relies on env_ being declared ahead of log_
// and registration_ in the class, because C++ initialises members in declaration order, whatever
// the order of this list.
PluginGRPCServer::PluginGRPCServer(std::string plugin_id, std::string otp,
                                   std::shared_ptr<core::MessageBus> bus,
                                   std::shared_ptr<core::RpcManagerInterface> rpc_manager,
                                   std::int64_t heartbeat_interval_sec,
                                   std::shared_ptr<core::PluginControllerInterface> controller,
                                   std::shared_ptr<RegistrationResultQueue> register_chan,
                                   std::shared_ptr<base::Signal> registration_done,
                                   PluginGRPCServerOptions options)
    : env_(std::move(plugin_id), std::move(bus), std::move(rpc_manager), std::move(controller),
           std::move(options)),
      log_(logging::NewComponentLogger(kComponent, "plugin_id", env_.plugin_id),
           env_.options.plugin_records),
      registration_(std::move(otp), env_.options.random_source),
      lifecycle_(env_, registration_, log_, tasks_, heartbeat_interval_sec,
                 std::move(register_chan), std::move(registration_done), bus_, rpc_stream_) {
  log_.logger().Debug("new plugingrpcserver instance created, awaiting registration with otp");
}

// Stop has to come before Wait: a task that serves a stream ends on the stopping context, and Wait
// would otherwise block on one that nothing has told to end. An earlier call of Stop by the owner
// does no harm.
PluginGRPCServer::~PluginGRPCServer() {
  Stop();
  tasks_.Wait();
}

void PluginGRPCServer::SignalRegistrationDone() {
  lifecycle_.SignalRegistrationDone();
}

// Does not join tasks_, which is left to the destructor, so tasks may still be winding down when
// this returns.
void PluginGRPCServer::Stop() {
  // Subscription contexts are children of the stopping context; cancelling it closes every
  // subscriber socket (see PluginBusAccess), whether or not a Receive stream is open.
  env_.stop();
  bus_.Stop();
}

DropTotals PluginGRPCServer::droppedMessageTotals() const {
  return bus_.droppedMessageTotals();
}

// The context goes unused: a caller that is still registering has no instance secret to present,
// so no credentials are read here, unlike in the other unary calls.
grpc::Status PluginGRPCServer::Register(grpc::ServerContext*,
                                        const ::plugin::v1::RegisterRequest* request,
                                        ::plugin::v1::RegisterResponse* response) {
  return lifecycle_.Register(*request, *response);
}

// The reply message is empty, so the returned status is all the plugin learns about the outcome.
grpc::Status PluginGRPCServer::Publish(grpc::ServerContext* context,
                                       const ::plugin::v1::PublishRequest* request,
                                       google::protobuf::Empty*) {
  return bus_.Publish(CallCredentials::From(*context), *request);
}

grpc::Status PluginGRPCServer::Subscribe(grpc::ServerContext* context,
                                         const ::plugin::v1::SubscribeRequest* request,
                                         ::plugin::v1::SubscribeResponse* response) {
  return bus_.Subscribe(CallCredentials::From(*context), *request, *response);
}

grpc::Status PluginGRPCServer::Unsubscribe(grpc::ServerContext* context,
                                           const ::plugin::v1::UnsubscribeRequest* request,
                                           ::plugin::v1::UnsubscribeResponse* response) {
  return bus_.Unsubscribe(CallCredentials::From(*context), *request, *response);
}

// shared_from_this needs an object that a shared_ptr owns and throws std::bad_weak_ptr otherwise,
// so the service must not be built on the stack or held by a unique_ptr. The reference passed on
// can keep the service alive after this method has returned.
grpc::ServerWriteReactor<::plugin::v1::BusMessage>* PluginGRPCServer::Receive(
    grpc::CallbackServerContext* context, const ::plugin::v1::ReceiveRequest* request) {
  return bus_.Receive(context, *request, shared_from_this());
}

// Both directions carry raw byte buffers, so gRPC does not decode the messages and the stream's
// own code can check a size before it parses.
grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* PluginGRPCServer::RpcStream(
    grpc::CallbackServerContext* context) {
  return rpc_stream_.Open(context, shared_from_this());
}

grpc::Status PluginGRPCServer::RegisterRpcHandler(
    grpc::ServerContext* context, const ::plugin::v1::RegisterRpcHandlerRequest* request,
    ::plugin::v1::RegisterRpcHandlerResponse* response) {
  return rpc_stream_.RegisterRpcHandler(CallCredentials::From(*context), *request, *response);
}

grpc::Status PluginGRPCServer::NotifyReady(grpc::ServerContext* context,
                                           const ::plugin::v1::NotifyReadyRequest* request,
                                           ::plugin::v1::NotifyReadyResponse*) {
  return lifecycle_.NotifyReady(CallCredentials::From(*context), *request);
}

grpc::Status PluginGRPCServer::NotifyStartFailed(
    grpc::ServerContext* context, const ::plugin::v1::NotifyStartFailedRequest* request,
    ::plugin::v1::NotifyStartFailedResponse*) {
  return lifecycle_.NotifyStartFailed(CallCredentials::From(*context), *request);
}

grpc::Status PluginGRPCServer::BeginDrain(grpc::ServerContext* context,
                                          const ::plugin::v1::BeginDrainRequest* request,
                                          ::plugin::v1::BeginDrainResponse*) {
  return lifecycle_.BeginDrain(CallCredentials::From(*context), *request);
}

grpc::Status PluginGRPCServer::ReportWorkloadState(
    grpc::ServerContext* context, const ::plugin::v1::ReportWorkloadStateRequest* request,
    ::plugin::v1::ReportWorkloadStateResponse*) {
  return lifecycle_.ReportWorkloadState(CallCredentials::From(*context), *request);
}

grpc::Status PluginGRPCServer::CreateStream(grpc::ServerContext* context,
                                            const ::plugin::v1::CreateStreamRequest* request,
                                            ::plugin::v1::CreateStreamResponse* response) {
  return bridges_.CreateStream(CallCredentials::From(*context), *request, *response);
}

grpc::Status PluginGRPCServer::ConnectParticipant(
    grpc::ServerContext* context, const ::plugin::v1::ConnectParticipantRequest* request,
    ::plugin::v1::ConnectParticipantResponse* response) {
  return bridges_.ConnectParticipant(CallCredentials::From(*context), *request, *response);
}

grpc::Status PluginGRPCServer::DeleteStream(grpc::ServerContext* context,
                                            const ::plugin::v1::DeleteStreamRequest* request,
                                            google::protobuf::Empty*) {
  return bridges_.DeleteStream(CallCredentials::From(*context), *request);
}

// Unlike on the RPC stream, gRPC itself decodes and encodes the messages here.
grpc::ServerBidiReactor<::plugin::v1::StreamData, ::plugin::v1::StreamData>*
PluginGRPCServer::StreamBridge(grpc::CallbackServerContext* context) {
  return bridges_.Open(context, shared_from_this());
}

// Dependencies are checked before the two strings, so arguments that fail both tests report only
// the first. The heartbeat interval and the options are passed on unchecked. Nothing is moved
// until both tests have passed, so the error record can still quote plugin_id.
base::Result<std::shared_ptr<PluginGRPCServer>> NewPluginGRPCServer(
    std::string plugin_id, std::string otp, std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<core::RpcManagerInterface> rpc_manager, std::int64_t heartbeat_interval_sec,
    std::shared_ptr<core::PluginControllerInterface> controller,
    std::shared_ptr<RegistrationResultQueue> register_chan,
    std::shared_ptr<base::Signal> registration_done, PluginGRPCServerOptions options) {
  auto logger = logging::NewModuleLogger(kComponent);
  if (!bus || !rpc_manager || !controller || !register_chan || !registration_done) {
    logger.Error("plugin server requires valid dependencies", "dependencies",
                 "Bus, RPCManager, Controller, registerChan, registrationDone");
    return base::Fail(base::Error("PluginGRPCServer requires valid dependencies"));
  }
  // The record tells only whether the password is empty and never holds its text: for plugin id
  // "p1" without a password it shows plugin_id p1 and otp_empty true.
  if (plugin_id.empty() || otp.empty()) {
    logger.Error("plugin server requires valid plugin id and initial token", "plugin_id", plugin_id,
                 "otp_empty", otp.empty());
    return base::Fail(base::Error("PluginGRPCServer requires valid pluginID and initial OTP"));
  }
  return std::make_shared<PluginGRPCServer>(std::move(plugin_id), std::move(otp), std::move(bus),
                                            std::move(rpc_manager), heartbeat_interval_sec,
                                            std::move(controller), std::move(register_chan),
                                            std::move(registration_done), std::move(options));
}

}  // namespace belmoric::plugin_host
