/*
 * Serves the plugin's RPC stream, one call at a time. RpcStream authenticates a new call and
 * leaves it in the single slot nextRpcStream, from which one task, serveRpcStreams, takes it and
 * has RunRpcStream serve it to its end. While a stream is served, a receive loop hands requests to
 * a worker pool and responses to the RPC manager, and a further task sends refusals. The slot, the
 * running flag and the signal that a newer call has arrived are shared under mu.
 */
#include <exception>

#include "internal/base/bounded_queue.h"
#include "internal/bus/saferecv/panic.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/plugin_host/message_limits.h"
#include "internal/plugin_host/metadata.h"
#include "internal/plugin_host/plugin_request_pool.h"
#include "internal/plugin_host/rpc_stream_errors.h"
#include "internal/plugin_host/rpc_stream_writer.h"
#include "internal/plugin_host/server.h"
#include "internal/plugin_host/status_error.h"

namespace belmoric::plugin_host {
namespace {

namespace pb = ::plugin::v1;

// For a call that was cancelled, as opposed to ServerStopping, where the service itself ends a
// stream that may be healthy.
grpc::Status ContextCanceled() {
  return grpc::Status(grpc::StatusCode::CANCELLED, base::ErrCanceled.Message());
}

grpc::Status ServerStopping() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "server stopping");
}

// Given both to a stream that was being served and to one that was overtaken while it still waited
// for its turn.
grpc::Status Replaced() {
  return grpc::Status(grpc::StatusCode::ABORTED, "rpc stream replaced by a newer one");
}

}  // namespace

// What the session of one RPC stream shares with its receive loop.
struct PluginGRPCServer::RpcStreamReceiving {
  // How the loop ended; set once, before `ended` closes.
  base::OneShot<RecvEnd> result;
  base::Signal ended;
};

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* PluginGRPCServer::RpcStream(
    grpc::CallbackServerContext* context) {
  // The call is started before authentication because a refusal, too, is delivered by finishing
  // it, and gRPC needs the reactor back in either case.
  auto [call, reactor] =
      RpcCall::Start(context, env_.options.stream_reset_grace, shared_from_this());
  CallCredentials credentials = CallCredentials::From(*context);
  auto name = registration_.Authenticate(credentials);
  if (!name) {
    log_.AuthenticationRejected("rpc stream", name.error());
    call->Finish(name.error());
    return reactor;
  }
  logger.Debug("authenticated rpcstream opened", "plugin_name", *name);
  // Declared outside the lock's scope so that the overtaken call is finished after mu has been
  // released.
  std::optional<RpcStreamTurn> superseded;
  {
    base::WriterLock lock(mu);
    // The slot holds one turn, and the latest call wins. With A being served and B waiting, the
    // arrival of C moves B into `superseded`, to be finished as replaced, and leaves C as the next
    // turn.
    superseded = std::exchange(nextRpcStream, RpcStreamTurn{call, std::move(credentials), *name});
    // Wakes the wait in RunRpcStream. The pointer is null while no turn has been taken, and then
    // there is nothing to wake.
    if (rpcStreamReplaced) rpcStreamReplaced->Close();
    // At most one serving task runs. The flag is set here and cleared in serveRpcStreams under the
    // same lock that guards the slot, so a turn cannot be stored just as the task decides to
    // leave.
    if (!std::exchange(rpcStreamTaskRunning, true)) {
      tasks_.Go("rpcstream", [this] { serveRpcStreams(); });
    }
  }
  // A call that a newer one overtook before its turn came was never served.
  if (superseded) superseded->call->Finish(Replaced());
  return reactor;
}

// Runs until the slot is empty and then ends; the next RpcStream call starts a new task.
void PluginGRPCServer::serveRpcStreams() {
  for (;;) {
    RpcStreamTurn turn;
    // Each turn gets a fresh signal, since one closed for the previous stream would end this one
    // at once.
    auto replaced = std::make_shared<base::Signal>();
    {
      base::WriterLock lock(mu);
      // The empty slot and the cleared flag must be seen as one step. Were the lock released in
      // between, a new call could find the flag still set, start no task and wait for good.
      if (!nextRpcStream) {
        rpcStreamReplaced.reset();
        rpcStreamTaskRunning = false;
        return;
      }
      // Emptying the slot marks the turn as taken, so the next call does not finish it as
      // overtaken but ends it through the signal.
      turn = std::move(*std::exchange(nextRpcStream, std::nullopt));
      rpcStreamReplaced = replaced;
    }
    // A turn that was still waiting at the stop gets its status without being served. The loop
    // goes on instead of returning, so that it leaves through the branch that clears the flag.
    if (env_.stopping.IsDone()) {
      turn.call->Finish(ServerStopping());
      continue;
    }
    RunRpcStream(turn.call, turn.credentials, turn.plugin_name, *replaced);
  }
}

// Serves one stream from admission to its final status. `credentials`, `plugin_name` and
// `replaced` belong to the caller's loop, so tasks started here take copies of the first two, and
// only this method waits on the signal.
void PluginGRPCServer::RunRpcStream(const std::shared_ptr<RpcCall>& call,
                                    const CallCredentials& credentials,
                                    const std::string& plugin_name, const base::Signal& replaced) {
  auto writer = std::make_shared<RpcStreamWriter>(call);
  auto handle = env_.controller->AdmitPluginRPCStream(env_.plugin_id, [this, &writer] {
    return env_.rpc_manager->RegisterPluginStream(env_.plugin_id, writer);
  });
  // Leaves before the pool and the tasks exist, so finishing the call is the only clean-up needed
  // on this path.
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
  // Runs until the queue is closed at the end of this method; without that Close the task group
  // could not be joined.
  stream_tasks.Go("rpcstream-refusals", [this, handle, refusals, plugin_name] {
    SendRefusals(*handle, *refusals, plugin_name);
  });
  // Shared with the receive loop because this local is declared after stream_tasks and so is
  // destroyed before it, while the loop may still have its result to store.
  auto receiving = std::make_shared<RpcStreamReceiving>();
  stream_tasks.Go(
      "rpcstream-recv", [this, call, handle, pool, refusals, receiving, credentials, plugin_name] {
        RpcStreamReceiveLoop(*call, handle, *pool, *refusals, *receiving, credentials, plugin_name);
      });

  // Stays OK when the plugin itself closed the stream; the other endings below set an error.
  grpc::Status status;
  bool superseded = false;
  // The case numbers are positions in this list: 0 is the receive loop's end, 1 a wedged send
  // lane, 2 the stop, 3 a cancelled call, and 4, handled by default, a newer stream. Reordering or
  // adding a signal means changing the cases with it.
  switch (*base::WaitAny({&receiving->ended, &handle->Wedged(), &env_.stopping.Done(),
                          &call->Cancelled(), &replaced})) {
    case 0: {
      // Dereferenced without a check because the loop stores its result before it closes `ended`,
      // and nobody else takes it.
      const RecvEnd end = *receiving->result.TryTake();
      logger.Debug("rpcstream closing due to recv error/closure", "plugin_name", plugin_name,
                   "error", end.Text());
      // The sizes are recovered from the status the receive loop ended with. With 5000 bytes
      // observed and a limit of 4096, the stop reason reads "oversized plugin message: received
      // 5000 bytes, limit 4096 bytes".
      if (const OversizedMessage oversized = oversizedPluginMessageSizes(end.status);
          oversized.found) {
        logger.Warn("oversized plugin message; resetting plugin stream", "reason",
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
      logger.Error("rpcstream send lane wedged; resetting plugin stream", "plugin_name",
                   plugin_name);
      env_.rpc_manager->SetPluginStopReason(env_.plugin_id, "rpc stream send lane wedged");
      status = grpc::Status(grpc::StatusCode::ABORTED,
                            "plugin rpc stream send lane wedged; stream reset");
      break;
    case 2:
      logger.Debug("rpcstream server context done (stop called)", "plugin_name", plugin_name);
      status = ServerStopping();
      break;
    case 3:
      logger.Debug("rpcstream context done", "plugin_name", plugin_name, "reason",
                   base::ErrCanceled);
      status = ContextCanceled();
      break;
    default:
      logger.Debug("rpcstream replaced by a newer one", "plugin_name", plugin_name);
      status = Replaced();
      superseded = true;
      break;
  }

  // The stop reason above is recorded before the stream is removed, so requests still pending
  // for the plugin fail quoting it. A replaced stream stays registered: the newer one takes its
  // place at once, and the plugin was never without a stream.
  if (!superseded && env_.rpc_manager->UnregisterPluginStream(env_.plugin_id, handle->StreamID())) {
    // Sent only when the RPC manager confirms the removal of this very stream ID. For a replaced
    // stream the condition stops at its first half, so neither call is made.
    env_.controller->NotifyPluginRpcStreamClosed(env_.plugin_id);
  }
  call->Finish(std::move(status));
  // Requests still being served finish their bus request; their answers fail on the ended call.
  // Those still waiting for a worker would fail the same way and are not started.
  if (const std::size_t dropped = pool->Close(); dropped > 0) {
    logger.Warn("plugin requests dropped: rpc stream is ending", "reason",
                "the stream ended before a worker could take the requests", "action",
                "the plugin should retry the requests on its new stream", "plugin_name",
                plugin_name, "dropped_count", dropped);
  }
  // Lets SendRefusals run out and end. The receive loop may still be running, and a refusal it can
  // no longer queue is logged there instead.
  refusals->Close();
}

void PluginGRPCServer::SendRefusals(core::PluginStreamHandle& handle, RefusalQueue& refusals,
                                    const std::string& plugin_name) {
  // Pop waits for the next refusal and yields nothing once the queue is closed, which ends the
  // task. A failed send is logged and the loop goes on.
  while (auto refusal = refusals.Pop()) {
    // Copied first, because Send takes over the message and the error record below still needs the
    // id.
    const std::string request_id = refusal->request_id();
    if (auto sent = handle.Send(std::move(*refusal)); !sent) {
      logger.Error("rpcstream: error sending agent_response (for reqid)", "plugin_name",
                   plugin_name, "req_id", request_id, "error", sent.error());
    }
  }
}

// Builds the answer without touching the bus. The numbers are the pool's configured sizes, not
// live counts: with the default options the text says that 8 requests are being served and 64
// wait. The request id lets the plugin match the refusal to its request.
pb::RpcCall PluginGRPCServer::RefusePluginRequest(const pb::RpcCall& call,
                                                  const PluginRequestPool& pool) {
  pb::RpcCall answer;
  answer.set_call_type(pb::RpcCall::AGENT_RESPONSE);
  answer.set_request_id(call.request_id());
  answer.set_error(fmt::format(
      "plugin request refused: {} requests are being served and {} wait on this rpc stream",
      pool.workers(), pool.queue_capacity()));
  (*answer.mutable_metadata())[std::string(bus::v1::kRpcErrorSourceKey)] =
      std::string(bus::v1::kErrorSourceInternal);
  return answer;
}

// Reads one message at a time until the stream ends, and leaves each send to another task. If it
// blocked on a full pool, the PLUGIN_RESPONSE messages behind the current one would be held up as
// well.
void PluginGRPCServer::RpcStreamReceiveLoop(RpcCall& call,
                                            const std::shared_ptr<core::PluginStreamHandle>& handle,
                                            PluginRequestPool& pool, RefusalQueue& refusals,
                                            RpcStreamReceiving& receiving,
                                            const CallCredentials& credentials,
                                            const std::string& plugin_name) {
  RecvEnd end;
  try {
    for (;;) {
      auto read = call.StartRead();
      if (!read) {
        end = RecvEnd::Cancelled();
        break;
      }
      // No deadline: a quiet plugin keeps its stream, and the wait ends with a message or with the
      // end of the call.
      auto message = read->WaitUntil(base::MonoClock::time_point::max());
      // A missing message alone does not tell why the stream ended, so the call's cancel signal
      // separates a cancelled call from a regular end of stream.
      if (!message || !*message) {
        end = call.Cancelled().IsClosed() ? RecvEnd::Cancelled() : RecvEnd::EndOfStream();
        break;
      }
      grpc::ByteBuffer& buffer = **message;
      // Checked on the raw buffer, so an oversized message ends the stream before memory is spent
      // on decoding it.
      if (auto refusal = InboundSizeRefusal(buffer.Length())) {
        end = RecvEnd::Failed(*refusal);
        break;
      }
      pb::RpcCall rpc;
      // A message that cannot be decoded ends the whole stream, since without its request id there
      // is nothing to address an answer to.
      if (auto parsed = grpc::SerializationTraits<pb::RpcCall>::Deserialize(&buffer, &rpc);
          !parsed.ok()) {
        end = RecvEnd::Failed(grpc::Status(
            grpc::StatusCode::INTERNAL,
            "grpc: failed to unmarshal the received message: " + parsed.error_message()));
        break;
      }
      switch (rpc.call_type()) {
        case pb::RpcCall::PLUGIN_REQUEST: {
          // Held by a shared pointer because the worker needs the request after this iteration is
          // over, while the refusal path below still reads it when the post fails.
          auto request = std::make_shared<const pb::RpcCall>(std::move(rpc));
          // Workers finish independently, so answers can leave in another order than the requests
          // came; the request id pairs them. The copied handle and credentials keep the job
          // independent of this loop's stack.
          const bool posted = pool.TryPost([this, handle, credentials, plugin_name, request] {
            auto answer = handlePluginRpcRequest(credentials, *request, plugin_name);
            if (auto sent = handle->Send(std::move(answer)); !sent) {
              logger.Error("rpcstream: error sending agent_response (for reqid)", "plugin_name",
                           plugin_name, "req_id", request->request_id(), "error", sent.error());
            }
          });
          // With the default 8 workers and 64 queue places, 72 requests can be outstanding, and
          // one more lands here. The record is rate limited, but the refusal is queued for every
          // such request.
          if (!posted) {
            if (auto held_back =
                    log_.Admit("plugin request refused: rpc stream request queue full")) {
              logger.Warn("plugin request refused: rpc stream request queue full", "reason",
                          "every worker of the stream is busy and its request queue is full",
                          "action",
                          "request was answered with an error; the plugin should send "
                          "fewer requests at once or retry later",
                          "plugin_name", plugin_name, "req_id", request->request_id(),
                          logging::SuppressedRecords(*held_back));
            }
            // TryPush does not wait either. If the refusal queue is full or already closed, the
            // plugin gets no answer to this request and only a record remains.
            if (!refusals.TryPush(RefusePluginRequest(*request, pool))) {
              if (auto held_back = log_.Admit("refusal of a plugin request not sent")) {
                logger.Error("rpcstream: error sending agent_response (for reqid)", "plugin_name",
                             plugin_name, "req_id", request->request_id(), "error",
                             "the stream is ending or too many refusals wait to be sent",
                             logging::SuppressedRecords(*held_back));
              }
            }
          }
          break;
        }
        case pb::RpcCall::PLUGIN_RESPONSE:
          logger.Trace("rpc stream: received PLUGIN_RESPONSE, forwarding to RPC manager",
                       "plugin_name", plugin_name, "req_id", rpc.request_id());
          env_.rpc_manager->HandlePluginResponse(env_.plugin_id, std::move(rpc));
          break;
        // This type and unknown ones are logged and skipped; they do not end the stream.
        case pb::RpcCall::CALL_TYPE_UNSPECIFIED:
          logger.Debug("rpcstream: received unspecified call type from plugin (reqid)",
                       "plugin_name", plugin_name, "req_id", rpc.request_id());
          break;
        default:
          logger.Debug("rpcstream: received unexpected call type", "plugin_name", plugin_name,
                       "call_type", static_cast<int>(rpc.call_type()), "req_id", rpc.request_id());
          break;
      }
    }
  } catch (...) {
    // An exception becomes an ordinary end of the loop, so control still reaches the lines that
    // close `ended`, on which RunRpcStream waits.
    end = RecvEnd::Failed(grpc::Status(
        grpc::StatusCode::UNKNOWN,
        "panic in RpcStream recv loop: " + bus::saferecv::PanicText(std::current_exception())));
  }
  if (end.Graceful()) {
    logger.Trace("rpcstream recv loop: stream closed gracefully", "plugin_name", plugin_name,
                 "error", end.Text());
  } else {
    logger.Debug("connection to remote lost", "plugin_name", plugin_name, "error", end.Text());
  }
  // Moves `end` away, so the records above have to be written first.
  receiving.result.TryPut(std::move(end));
  receiving.ended.Close();
}

// Runs on a pool worker and turns one plugin request into one bus request. Each path returns an
// answer carrying the request id, so the plugin is not left waiting after a failure.
pb::RpcCall PluginGRPCServer::handlePluginRpcRequest(const CallCredentials& credentials,
                                                     const pb::RpcCall& call,
                                                     const std::string& plugin_name) {
  pb::RpcCall answer;
  answer.set_call_type(pb::RpcCall::AGENT_RESPONSE);
  answer.set_request_id(call.request_id());
  auto& answer_metadata = *answer.mutable_metadata();
  const std::string error_key(bus::v1::kRpcErrorKey);
  const std::string error_source_key(bus::v1::kRpcErrorSourceKey);

  // Checked again for each request, although the stream was authenticated when it opened, because
  // a long-lived stream can outlast what its credentials were valid for. The plugin sees a general
  // text in the metadata, and the actual reason goes to the log alone.
  if (auto name = registration_.Authenticate(credentials); !name) {
    logger.Debug("critical: authentication failed within handlepluginrpcrequest", "plugin_name",
                 plugin_name, "error", StatusError(name.error()));
    answer_metadata[error_key] = "Internal Authentication Error";
    return answer;
  }
  // Both are needed to address the bus request, so an empty one is answered without troubling the
  // bus.
  if (call.exchange().empty() || call.method_topic().empty()) {
    logger.Debug("invalid rpc request from plugin", "plugin_name", plugin_name, "exchange",
                 call.exchange(), "method_topic", call.method_topic());
    answer_metadata[error_key] = "Invalid Request: exchange and MethodTopic required";
    return answer;
  }

  // The plugin's metadata is not forwarded as sent but goes through sanitizeMetadata together with
  // the service's own plugin id and the authenticated name.
  core::Metadata metadata = sanitizeMetadata(env_.plugin_id, plugin_name, &call.metadata());
  // Holds the worker until the reply or the time-out, 5 seconds by default, which is why this must
  // not run in the receive loop.
  core::RpcReply reply =
      env_.bus->Request(call.exchange(), call.method_topic(), env_.plugin_id, metadata,
                        call.payload(), env_.options.plugin_request_timeout);
  if (!reply.ok()) {
    const base::Error& error = *reply.error;
    // Expected failures are logged at debug level without a limit; the others are rate limited, so
    // a failing bus cannot flood the log.
    if (busRequestFailureLogLevel(error) == logging::kLevelDebug) {
      logger.Debug("plugin request via bus returned an expected condition", "plugin_name",
                   plugin_name, "req_id", call.request_id(), "error", error);
    } else if (auto held_back = log_.Admit("plugin request via bus failed")) {
      logging::LogDegradation(
          logger, "plugin request via bus failed", "message bus request could not be completed",
          "request failed; inspect plugin and message bus health",
          "plugin request via bus failure details", error, "plugin_name", plugin_name, "req_id",
          call.request_id(), logging::SuppressedRecords(*held_back));
    }
    answer.set_error(error.Message());
    // Keeps the origin that the reply names. If the entry is absent or empty, the error is marked
    // as internal, so the plugin finds a source in either case.
    auto origin = reply.metadata.find(error_source_key);
    answer_metadata[error_source_key] = origin != reply.metadata.end() && !origin->second.empty()
                                            ? origin->second
                                            : std::string(bus::v1::kErrorSourceInternal);
    return answer;
  }

  answer.set_payload(std::move(reply.payload));
  for (auto& [key, value] : reply.metadata)
    answer_metadata[key] = value;
  // A handler's own error arrives inside a successful reply. It is only logged here; payload and
  // metadata still go to the plugin, and the answer's error field stays unset.
  if (auto reported = reply.metadata.find(error_key); reported != reply.metadata.end()) {
    logger.Debug("plugin_request handler returned error in metadata", "plugin_name", plugin_name,
                 "req_id", call.request_id(), "controller_error", reported->second);
  }
  return answer;
}

}  // namespace belmoric::plugin_host
