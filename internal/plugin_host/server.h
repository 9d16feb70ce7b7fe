#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/mutex.h"
#include "internal/base/one_shot.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/core/message_bus.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/core/rpc_manager_interface.h"
#include "internal/logging/logger.h"
#include "internal/plugin_host/plugin_bus_access.h"
#include "internal/plugin_host/plugin_call_log.h"
#include "internal/plugin_host/plugin_registration.h"
#include "internal/plugin_host/plugin_rpc_stream.h"
#include "internal/plugin_host/plugin_service_env.h"
#include "internal/plugin_host/plugin_stream_bridges.h"
#include "internal/plugin_host/server_options.h"
#include "plugin-sdk/proto/plugin/unimplemented_plugin_service.h"
#include "proto/plugin/plugin.grpc.pb.h"

namespace belmoric::plugin_host {

// The plugin runtime's side of one plugin start's registration: the outcome of every Register
// call is offered to the queue (capacity one; a full queue drops it), then the done signal closes.
using RegistrationResultQueue = base::OneShot<base::Result<>>;

using PluginServiceBase = ::plugin::v1::PluginService::WithCallbackMethod_Receive<
    ::plugin::v1::PluginService::WithRawCallbackMethod_RpcStream<
        ::plugin::v1::PluginService::WithCallbackMethod_StreamBridge<
            plugin_proto::UnimplementedPluginServiceServer>>>;

// "plugin.v1.PluginService" for one start of one plugin: registration with the one-time
// password, then bus access, the RPC stream, the plugin's streams and lifecycle reports for a
// caller that presents the instance secret.
//
// The service wires collaborators, each of which owns its state and its lock, and hands each
// call to the one it belongs to. What to change where:
//   - the wiring, Stop and the calls handed on to a collaborator: server.cc; the options:
//     server_options.h;
//   - who may call, and the admission every call with a request starts with:
//     plugin_registration.cc; Register and its report to the runtime: server_register.cc;
//   - what the plugin's calls write to the log, and how often: plugin_call_log.cc;
//   - Publish, Subscribe, Unsubscribe: bus_access_pubsub.cc; the Receive stream:
//     bus_access_receive.cc; the subscriptions' forwarder: bus_access_forwarder.cc;
//   - the RPC stream's turns and its session: rpc_stream_session.cc; what the plugin sends on it,
//     its requests on the bus among them: rpc_stream_receive.cc;
//   - StreamBridge: stream_bridges.cc; CreateStream, ConnectParticipant, DeleteStream:
//     stream_calls.cc;
//   - NotifyReady, NotifyStartFailed, BeginDrain and the heartbeat: server_lifecycle.cc;
//     ReportWorkloadState: server_workload.cc; RegisterRpcHandler: server_rpc_handler.cc.
//
// Unary methods run on the gRPC server's own threads. Receive, RpcStream and StreamBridge are
// callback reactors driven by tasks of the service; gRPC threads never block on them. Every task
// belongs to `tasks_` and refers to the service or a collaborator without owning it, so the
// service can never be destroyed on one of its own tasks; the destructor stops and joins them
// before any collaborator goes. Reactors hold shared ownership until gRPC is done with their call.
//
// register_mu_ serialises Register calls and is held while the registration decides;
// handler_mu_ serialises RegisterRpcHandler calls, so that concurrent ones cannot pass the
// handler cap together. Every other lock is a collaborator's own, and its class says what it
// guards.
class PluginGRPCServer final : public PluginServiceBase,
                               public std::enable_shared_from_this<PluginGRPCServer> {
 public:
  // Use NewPluginGRPCServer.
  PluginGRPCServer(std::string plugin_id, std::string otp, std::shared_ptr<core::MessageBus> bus,
                   std::shared_ptr<core::RpcManagerInterface> rpc_manager,
                   std::int64_t heartbeat_interval_sec,
                   std::shared_ptr<core::PluginControllerInterface> controller,
                   std::shared_ptr<RegistrationResultQueue> register_chan,
                   std::shared_ptr<base::Signal> registration_done,
                   PluginGRPCServerOptions options);
  ~PluginGRPCServer() override;
  PluginGRPCServer(const PluginGRPCServer&) = delete;
  PluginGRPCServer& operator=(const PluginGRPCServer&) = delete;

  grpc::Status Register(grpc::ServerContext* context, const ::plugin::v1::RegisterRequest* request,
                        ::plugin::v1::RegisterResponse* response) override;
  grpc::Status Publish(grpc::ServerContext* context, const ::plugin::v1::PublishRequest* request,
                       google::protobuf::Empty* response) override;
  grpc::Status Subscribe(grpc::ServerContext* context,
                         const ::plugin::v1::SubscribeRequest* request,
                         ::plugin::v1::SubscribeResponse* response) override;
  grpc::Status Unsubscribe(grpc::ServerContext* context,
                           const ::plugin::v1::UnsubscribeRequest* request,
                           ::plugin::v1::UnsubscribeResponse* response) override;
  grpc::ServerWriteReactor<::plugin::v1::BusMessage>* Receive(
      grpc::CallbackServerContext* context, const ::plugin::v1::ReceiveRequest* request) override;
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* RpcStream(
      grpc::CallbackServerContext* context) override;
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
  grpc::ServerBidiReactor<::plugin::v1::StreamData, ::plugin::v1::StreamData>* StreamBridge(
      grpc::CallbackServerContext* context) override;

  // Closes the runtime's registration-done signal; idempotent.
  void SignalRegistrationDone();
  // Ends the heartbeat, the subscriptions (closing their sockets) and every open stream;
  // idempotent.
  void Stop();

  // The drop counters of the bus access, as the heartbeat reports them.
  DropTotals droppedMessageTotals() const;

 private:
  void signalRegistrationResult(const base::Result<>& outcome);
  void pluginHeartbeat();

  // Set at construction, never changed.
  const std::int64_t heartbeatIntervalSec;
  const std::shared_ptr<RegistrationResultQueue> registerChan;
  const std::shared_ptr<base::Signal> registrationDone;
  // First: every collaborator refers to it, and its stopping context is what Stop cancels.
  const PluginServiceEnv env_;
  PluginCallLog log_;
  const logging::Logger& logger = log_.logger();
  PluginRegistration registration_;
  // Serialises Register calls, so that their outcomes reach the runtime in the order in which
  // the registration decided them.
  base::Mutex register_mu_;
  base::Mutex handler_mu_;

  PluginBusAccess bus_{env_, registration_, log_, tasks_};
  PluginRpcStream rpc_stream_{env_, registration_, log_, tasks_};
  PluginStreamBridges bridges_{env_, registration_, log_, tasks_};

  // Last, so that it is joined before anything its tasks touch goes.
  base::TaskGroup tasks_;
};

// The service object for one plugin start, in the unregistered state; nothing runs until a
// Register is accepted. Fails, with an ERROR record, when a collaborator is missing or the
// plugin id or one-time password is empty.
base::Result<std::shared_ptr<PluginGRPCServer>> NewPluginGRPCServer(
    std::string plugin_id, std::string otp, std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<core::RpcManagerInterface> rpc_manager, std::int64_t heartbeat_interval_sec,
    std::shared_ptr<core::PluginControllerInterface> controller,
    std::shared_ptr<RegistrationResultQueue> register_chan,
    std::shared_ptr<base::Signal> registration_done, PluginGRPCServerOptions options = {});

}  // namespace belmoric::plugin_host
