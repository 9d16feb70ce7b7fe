#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/base/bounded_queue.h"
#include "internal/base/mutex.h"
#include "internal/base/one_shot.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/logging/logger.h"
#include "internal/plugin_host/call_credentials.h"
#include "internal/plugin_host/plugin_call_log.h"
#include "internal/plugin_host/plugin_registration.h"
#include "internal/plugin_host/plugin_request_pool.h"
#include "internal/plugin_host/plugin_service_env.h"
#include "internal/plugin_host/plugin_service_part.h"
#include "internal/plugin_host/rpc_stream_errors.h"
#include "internal/plugin_host/stream_call.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::plugin_host {

// The plugin's RPC stream: the agent's requests to the plugin and their answers, the plugin's
// own requests on the bus, and the exchanges the plugin serves. One task serves it, whichever call
// that is: a newer call ends the one being served, and its tasks are joined before the newer one
// starts, so that the threads of a plugin that opens stream after stream stay those of one stream.
// The plugin's requests on one stream are served by a bounded pool of that stream's; one that finds
// no room is refused.
//
// The serving task is the service's (see PluginServicePart); a stream's own tasks are joined by
// the serving task before it serves the next.
//
// mu_ guards the call waiting for its turn, the signal that ends the call being served, whether
// the serving task runs and the newest call's settling. Under it nothing waits: the task is started
// and signals closed, never joined or waited for.
class PluginRpcStream : private PluginServicePart {
 public:
  using PluginServicePart::PluginServicePart;

  // The reactor of an RpcStream call; it keeps `owner` alive until gRPC is done with the call.
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Open(
      grpc::CallbackServerContext* context, std::shared_ptr<const void> owner);

  // Registers the plugin as the server of an exchange's requests (rpc_stream_handlers.cc): what
  // the RPC manager refuses is the plugin's to see in the response, not a failed call; a plugin
  // past agent.plugin_limits.max_rpc_handlers fails the call with RESOURCE_EXHAUSTED.
  grpc::Status RegisterRpcHandler(const CallCredentials& caller,
                                  const ::plugin::v1::RegisterRpcHandlerRequest& request,
                                  ::plugin::v1::RegisterRpcHandlerResponse& response)
      BELMORIC_EXCLUDES(handler_mu_);

  // Waits until the RPC stream the plugin opened last, if any, has been admitted or turned away,
  // the service stops, or `deadline` passes; false only when the deadline came first. A plugin
  // opens its stream before it reports ready, and the stream is admitted on the serving task
  // later: whoever acts on the ready event must find the stream in place.
  bool AwaitNewestSettled(base::MonoClock::time_point deadline) BELMORIC_EXCLUDES(mu_);

 private:
  using RpcCall = StreamCall<grpc::ByteBuffer, grpc::ByteBuffer>;
  using RefusalQueue = base::BoundedQueue<::plugin::v1::RpcCall>;
  // An RPC stream call waiting for the stream being served to end.
  struct RpcStreamTurn {
    std::shared_ptr<RpcCall> call;
    CallCredentials credentials;
    std::string plugin_name;
    // Closed once the call is admitted or turned away, or a newer call overtook it.
    std::shared_ptr<base::Signal> settled;
  };
  // What the session of one RPC stream shares with its receive loop.
  struct RpcStreamReceiving {
    // How the loop ended; set once, before `ended` closes.
    base::OneShot<RecvEnd> result;
    base::Signal ended;
  };

  // The session (rpc_stream_session.cc).
  // The serving task: serves the newest call until none is waiting.
  void serveRpcStreams();
  // Serves one call until it ends, or until `replaced` closes for a newer one.
  void RunRpcStream(const RpcStreamTurn& turn, const base::Signal& replaced);
  void SendRefusals(core::PluginStreamHandle& handle, RefusalQueue& refusals,
                    const std::string& plugin_name);

  // What the plugin sends (rpc_stream_receive.cc).
  void RpcStreamReceiveLoop(RpcCall& call, const std::shared_ptr<core::PluginStreamHandle>& handle,
                            PluginRequestPool& pool, RefusalQueue& refusals,
                            RpcStreamReceiving& receiving, const CallCredentials& credentials,
                            const std::string& plugin_name);
  // Hands a request of the plugin's to a worker of the pool, or, when the pool has no room,
  // queues its refusal for the refusals' task.
  void PostPluginRequest(::plugin::v1::RpcCall rpc,
                         const std::shared_ptr<core::PluginStreamHandle>& handle,
                         PluginRequestPool& pool, RefusalQueue& refusals,
                         const CallCredentials& credentials, const std::string& plugin_name);
  static ::plugin::v1::RpcCall RefusePluginRequest(const ::plugin::v1::RpcCall& call,
                                                   const PluginRequestPool& pool);
  ::plugin::v1::RpcCall handlePluginRpcRequest(const CallCredentials& credentials,
                                               const ::plugin::v1::RpcCall& call,
                                               const std::string& plugin_name);

  // Serialises RegisterRpcHandler calls, so that concurrent ones cannot pass the handler cap
  // together.
  base::Mutex handler_mu_;

  base::Mutex mu_;
  std::optional<RpcStreamTurn> next_ BELMORIC_GUARDED_BY(mu_);
  // Closed to end the call being served; null while the serving task is not running.
  std::shared_ptr<base::Signal> replaced_ BELMORIC_GUARDED_BY(mu_);
  bool task_running_ BELMORIC_GUARDED_BY(mu_) = false;
  // The `settled` signal of the call opened last; null before the first.
  std::shared_ptr<base::Signal> newest_settled_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::plugin_host
