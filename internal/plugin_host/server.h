#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/bounded_queue.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/one_shot.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/message_bus.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/core/rpc_manager_interface.h"
#include "internal/logging/logger.h"
#include "internal/plugin_host/call_credentials.h"
#include "internal/plugin_host/plugin_bus_access.h"
#include "internal/plugin_host/plugin_call_log.h"
#include "internal/plugin_host/plugin_registration.h"
#include "internal/plugin_host/plugin_request_pool.h"
#include "internal/plugin_host/plugin_rpc_stream.h"
#include "internal/plugin_host/plugin_service_env.h"
#include "internal/plugin_host/server_options.h"
#include "internal/plugin_host/stream_bridge.h"
#include "internal/plugin_host/stream_call.h"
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
// password, then bus access, the RPC stream and lifecycle reports for a caller that presents
// the instance secret.
//
// Unary methods run on the gRPC server's own threads. Receive and RpcStream are callback
// reactors driven by tasks of this object; gRPC threads never block on them. One task serves the
// plugin's RPC stream, whichever call that is: a newer call ends the one being served, and its
// tasks are joined before the newer one starts, so that the threads of a plugin that opens
// stream after stream stay those of one stream. All subscriptions
// share one forwarder task, however many the plugin makes: their sockets deliver to it without
// a thread waiting on each. Every task this
// object starts belongs to `tasks_` and refers to the object without owning it, so the object
// can never be destroyed on one of its own tasks; the destructor stops and joins them. Reactors
// hold shared ownership until gRPC is done with their call.
//
// Who may call is registration_'s, under a lock of its own. mu guards the subscriptions, the
// Receive stream's queue, the RPC stream's turn and the count of open bridges; the forwarder's
// look at the queue holds it shared. Under it nothing waits: sockets are closed, tasks started and
// signals closed, never joined or waited for.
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
  // Registration (server_register.cc; who may call: plugin_registration.cc).
  void signalRegistrationResult(const base::Result<>& outcome);

  // Stream bridges (server_stream_bridge.cc): a place among the open ones, or false at the limit.
  bool reserveStreamBridge();

  // Lifecycle (server_lifecycle.cc).
  void pluginHeartbeat();

  // Set at construction, never changed.
  const std::int64_t heartbeatIntervalSec;
  const std::shared_ptr<RegistrationResultQueue> registerChan;
  const std::shared_ptr<base::Signal> registrationDone;
  const PluginServiceEnv env_;
  PluginCallLog log_;
  const logging::Logger& logger = log_.logger();

  PluginRegistration registration_;
  // Serialises Register calls, so that their outcomes reach the runtime in the order in which
  // the registration decided them.
  base::Mutex register_mu_;

  PluginBusAccess bus_{env_, registration_, log_, tasks_};

  PluginRpcStream rpc_stream_{env_, registration_, log_, tasks_};

  mutable base::SharedMutex mu;
  std::size_t openStreamBridges BELMORIC_GUARDED_BY(mu) = 0;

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
