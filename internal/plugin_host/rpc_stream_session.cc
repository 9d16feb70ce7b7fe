#include <fmt/format.h>

#include <utility>

#include "internal/plugin_host/plugin_rpc_stream.h"
#include "internal/plugin_host/rpc_stream_writer.h"
#include "internal/plugin_host/status_error.h"

namespace belmoric::plugin_host {
namespace {

grpc::Status ContextCanceled() {
  return grpc::Status(grpc::StatusCode::CANCELLED, base::ErrCanceled.Message());
}

grpc::Status Replaced() {
  return grpc::Status(grpc::StatusCode::ABORTED, "rpc stream replaced by a newer one");
}

}  // namespace

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* PluginRpcStream::Open(
    grpc::CallbackServerContext* context, std::shared_ptr<const void> owner) {
  auto [call, reactor] = RpcCall::Start(context, env_.options.stream_reset_grace, std::move(owner));
  CallCredentials credentials = CallCredentials::From(*context);
  auto name = registration_.Authenticate(credentials);
  if (!name) {
    log_.AuthenticationRejected("rpc stream", name.error());
    call->Finish(name.error());
    return reactor;
  }
  logger_.Debug("authenticated rpcstream opened", "plugin_name", *name);
  std::optional<RpcStreamTurn> superseded;
  auto settled = std::make_shared<base::Signal>();
  {
    base::MutexLock lock(mu_);
    superseded = std::exchange(next_, RpcStreamTurn{call, std::move(credentials), *name, settled});
    newest_settled_ = std::move(settled);
    if (replaced_) replaced_->Close();
    if (!std::exchange(task_running_, true)) {
      tasks_.Go("rpcstream", [this] { serveRpcStreams(); });
    }
  }
  // A call that a newer one overtook before its turn came was never served.
  if (superseded) {
    superseded->call->Finish(Replaced());
    superseded->settled->Close();
  }
  return reactor;
}

bool PluginRpcStream::AwaitNewestSettled(base::MonoClock::time_point deadline) {
  std::shared_ptr<base::Signal> settled;
  {
    base::MutexLock lock(mu_);
    settled = newest_settled_;
  }
  if (!settled) return true;
  return base::WaitAny({settled.get(), &env_.stopping.Done()}, deadline).has_value();
}

void PluginRpcStream::serveRpcStreams() {
  for (;;) {
    RpcStreamTurn turn;
    auto replaced = std::make_shared<base::Signal>();
    {
      base::MutexLock lock(mu_);
      if (!next_) {
        replaced_.reset();
        task_running_ = false;
        return;
      }
      turn = std::move(*std::exchange(next_, std::nullopt));
      replaced_ = replaced;
    }
    if (env_.stopping.IsDone()) {
      turn.call->Finish(ServerStopping());
      turn.settled->Close();
      continue;
    }
    RunRpcStream(turn, *replaced);
  }
}

void PluginRpcStream::RunRpcStream(const RpcStreamTurn& turn, const base::Signal& replaced) {
  const std::shared_ptr<RpcCall>& call = turn.call;
  const CallCredentials& credentials = turn.credentials;
  const std::string& plugin_name = turn.plugin_name;
  auto writer = std::make_shared<RpcStreamWriter>(call);
  auto handle = env_.controller->AdmitPluginRPCStream(env_.plugin_id, [this, &writer] {
    return env_.rpc_manager->RegisterPluginStream(env_.plugin_id, writer);
  });
  turn.settled->Close();
  if (!handle) {
    call->Finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                              "plugin process recovery already committed"));
    return;
  }

  // A bounded pool per stream: one plugin cannot take more of the agent's threads than this,
  // and a short request is still answered before a long one that came first.
  auto pool = std::make_shared<PluginRequestPool>(
      "plugin-request", env_.options.plugin_request_workers, env_.options.plugin_request_queue);
  // Refusals of requests the pool has no room for are sent from a task of their own: a send
  // can wait for the stream's lane, and the receive loop must not.
  auto refusals = std::make_shared<RefusalQueue>(env_.options.plugin_request_queue);
  // The stream's own tasks, joined before the next stream is served.
  base::TaskGroup stream_tasks;
  stream_tasks.Go("rpcstream-refusals", [this, handle, refusals, plugin_name] {
    SendRefusals(*handle, *refusals, plugin_name);
  });
  auto receiving = std::make_shared<RpcStreamReceiving>();
  stream_tasks.Go(
      "rpcstream-recv", [this, call, handle, pool, refusals, receiving, credentials, plugin_name] {
        RpcStreamReceiveLoop(*call, handle, *pool, *refusals, *receiving, credentials, plugin_name);
      });

  grpc::Status status;
  bool superseded = false;
  switch (*base::WaitAny({&receiving->ended, &handle->Wedged(), &env_.stopping.Done(),
                          &call->Cancelled(), &replaced})) {
    case 0: {
      const RecvEnd end = *receiving->result.TryTake();
      logger_.Debug("rpcstream closing due to recv error/closure", "plugin_name", plugin_name,
                    "error", end.Text());
      if (const OversizedMessage oversized = oversizedPluginMessageSizes(end.status);
          oversized.found) {
        logger_.Warn("oversized plugin message; resetting plugin stream", "reason",
                     "plugin sent a message exceeding the plugin message-size ceiling", "action",
                     "reduce the plugin's message sizes below the plugin message-size ceiling",
                     "plugin_name", plugin_name, "observed_bytes", oversized.observed_bytes,
                     "limit_bytes", oversized.limit_bytes);
        env_.rpc_manager->SetPluginStopReason(
            env_.plugin_id,
            fmt::format("oversized plugin message: received {} bytes, limit {} bytes",
                        oversized.observed_bytes, oversized.limit_bytes));
        env_.controller->NotifyPluginOversizedMessage(env_.plugin_id, oversized.observed_bytes,
                                                      oversized.limit_bytes);
        status = end.status;
      } else if (!end.ClosedByPlugin()) {
        status = end.status;
      }
      break;
    }
    case 1:
      logger_.Error("rpcstream send lane wedged; resetting plugin stream", "plugin_name",
                    plugin_name);
      env_.rpc_manager->SetPluginStopReason(env_.plugin_id, "rpc stream send lane wedged");
      status = grpc::Status(grpc::StatusCode::ABORTED,
                            "plugin rpc stream send lane wedged; stream reset");
      break;
    case 2:
      logger_.Debug("rpcstream server context done (stop called)", "plugin_name", plugin_name);
      status = ServerStopping();
      break;
    case 3:
      logger_.Debug("rpcstream context done", "plugin_name", plugin_name, "reason",
                    base::ErrCanceled);
      status = ContextCanceled();
      break;
    default:
      logger_.Debug("rpcstream replaced by a newer one", "plugin_name", plugin_name);
      status = Replaced();
      superseded = true;
      break;
  }

  // The stop reason above is recorded before the stream is removed, so requests still pending
  // for the plugin fail quoting it. A replaced stream stays registered: the newer one takes its
  // place at once, and the plugin was never without a stream.
  if (!superseded && env_.rpc_manager->UnregisterPluginStream(env_.plugin_id, handle->StreamID())) {
    env_.controller->NotifyPluginRpcStreamClosed(env_.plugin_id);
  }
  call->Finish(std::move(status));
  // Requests still being served finish their bus request; their answers fail on the ended call.
  // Those still waiting for a worker would fail the same way and are not started.
  if (const std::size_t dropped = pool->Close(); dropped > 0) {
    logger_.Warn("plugin requests dropped: rpc stream is ending", "reason",
                 "the stream ended before a worker could take the requests", "action",
                 "the plugin should retry the requests on its new stream", "plugin_name",
                 plugin_name, "dropped_count", dropped);
  }
  refusals->Close();
}

void PluginRpcStream::SendRefusals(core::PluginStreamHandle& handle, RefusalQueue& refusals,
                                   const std::string& plugin_name) {
  while (auto refusal = refusals.Pop()) {
    const std::string request_id = refusal->request_id();
    if (auto sent = handle.Send(std::move(*refusal)); !sent) {
      logger_.Error("rpcstream: error sending agent_response (for reqid)", "plugin_name",
                    plugin_name, "req_id", request_id, "error", sent.error());
    }
  }
}

}  // namespace belmoric::plugin_host
