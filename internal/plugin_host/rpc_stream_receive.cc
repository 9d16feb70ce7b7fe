/*
 * Reads a plugin's messages off its RPC stream and answers its bus requests. One loop takes each
 * raw message, checks its size, parses it and routes it by call type: responses go straight to the
 * RPC manager, requests to a pool of workers. A worker puts the request on the bus and sends the
 * reply through the stream handle, while a request the pool cannot take gets a refusal through a
 * separate queue. Answers carry the request's id, since workers may finish out of order. The
 * reason the loop ended is handed to the session through `receiving`.
 */
#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <exception>
#include <utility>

#include "internal/bus/saferecv/panic.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/plugin_host/message_limits.h"
#include "internal/plugin_host/metadata.h"
#include "internal/plugin_host/plugin_rpc_stream.h"
#include "internal/plugin_host/status_error.h"

namespace belmoric::plugin_host {

namespace pb = ::plugin::v1;

// Returns no status: whatever ends the loop is turned into a RecvEnd, which the session reads to
// choose the status it finishes the call with.
void PluginRpcStream::RpcStreamReceiveLoop(RpcCall& call,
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
      // A plugin may stay silent for as long as it likes, so the wait has no deadline.
      auto message = read->WaitUntil(base::MonoClock::time_point::max());
      if (!message || !*message) {
        // A read that yields no message does not say why; the call's cancellation signal tells a
        // cancelled call from a plugin that closed its side.
        end = call.Cancelled().IsClosed() ? RecvEnd::Cancelled() : RecvEnd::EndOfStream();
        break;
      }
      grpc::ByteBuffer& buffer = **message;
      // Checked on the raw buffer, so an oversized message ends the stream without being parsed.
      if (auto refusal = InboundSizeRefusal(buffer.Length())) {
        end = RecvEnd::Failed(*refusal);
        break;
      }
      pb::RpcCall rpc;
      // Bytes that do not parse end the whole stream, not just this message. INTERNAL is not a
      // graceful end, so the session finishes the call with this status.
      if (auto parsed = grpc::SerializationTraits<pb::RpcCall>::Deserialize(&buffer, &rpc);
          !parsed.ok()) {
        end = RecvEnd::Failed(grpc::Status(
            grpc::StatusCode::INTERNAL,
            "grpc: failed to unmarshal the received message: " + parsed.error_message()));
        break;
      }
      // Unspecified and unknown call types are logged and skipped; the stream goes on.
      switch (rpc.call_type()) {
        case pb::RpcCall::PLUGIN_REQUEST:
          PostPluginRequest(std::move(rpc), handle, pool, refusals, credentials, plugin_name);
          break;
        case pb::RpcCall::PLUGIN_RESPONSE:
          logger_.Trace("rpc stream: received PLUGIN_RESPONSE, forwarding to RPC manager",
                        "plugin_name", plugin_name, "req_id", rpc.request_id());
          env_.rpc_manager->HandlePluginResponse(env_.plugin_id, std::move(rpc));
          break;
        case pb::RpcCall::CALL_TYPE_UNSPECIFIED:
          logger_.Debug("rpcstream: received unspecified call type from plugin (reqid)",
                        "plugin_name", plugin_name, "req_id", rpc.request_id());
          break;
        default:
          logger_.Debug("rpcstream: received unexpected call type", "plugin_name", plugin_name,
                        "call_type", static_cast<int>(rpc.call_type()), "req_id", rpc.request_id());
          break;
      }
    }
  } catch (...) {
    // An exception becomes an ordinary end, so the lines below still run and wake the session. No
    // `cause` is set, so a text that quotes a cancellation is not taken for one.
    end = RecvEnd::Failed(grpc::Status(
        grpc::StatusCode::UNKNOWN,
        "panic in RpcStream recv loop: " + bus::saferecv::PanicText(std::current_exception())));
  }
  if (end.Graceful()) {
    logger_.Trace("rpcstream recv loop: stream closed gracefully", "plugin_name", plugin_name,
                  "error", end.Text());
  } else {
    logger_.Debug("connection to remote lost", "plugin_name", plugin_name, "error", end.Text());
  }
  // The result must be in place before the signal closes: the session wakes on `ended` and takes
  // the result at once, without checking that there is one. The move comes after the log lines
  // because they still read `end`.
  receiving.result.TryPut(std::move(end));
  receiving.ended.Close();
}

// Hands a request to the pool with a try-only post and, failing that, queues a refusal the same
// way, so the receive loop does not wait here for a worker or for a send.
void PluginRpcStream::PostPluginRequest(pb::RpcCall rpc,
                                        const std::shared_ptr<core::PluginStreamHandle>& handle,
                                        PluginRequestPool& pool, RefusalQueue& refusals,
                                        const CallCredentials& credentials,
                                        const std::string& plugin_name) {
  // Shared because both the worker's task and the refusal path below need the request. The task
  // copies the credentials and the name, as it may run after the loop has returned.
  auto request = std::make_shared<const pb::RpcCall>(std::move(rpc));
  const bool posted = pool.TryPost([this, handle, credentials, plugin_name, request] {
    auto answer = handlePluginRpcRequest(credentials, *request, plugin_name);
    if (auto sent = handle->Send(std::move(answer)); !sent) {
      logger_.Error("rpcstream: error sending agent_response (for reqid)", "plugin_name",
                    plugin_name, "req_id", request->request_id(), "error", sent.error());
    }
  });
  if (posted) return;
  // Admit limits only the log record; the refusal below is queued regardless.
  if (auto held_back = log_.Admit("plugin request refused: rpc stream request queue full")) {
    logger_.Warn("plugin request refused: rpc stream request queue full", "reason",
                 "every worker of the stream is busy and its request queue is full", "action",
                 "request was answered with an error; the plugin should send "
                 "fewer requests at once or retry later",
                 "plugin_name", plugin_name, "req_id", request->request_id(),
                 logging::SuppressedRecords(*held_back));
  }
  // A refusal that finds no room is dropped, and the plugin then gets no answer for this request.
  if (!refusals.TryPush(RefusePluginRequest(*request, pool))) {
    if (auto held_back = log_.Admit("refusal of a plugin request not sent")) {
      logger_.Error("rpcstream: error sending agent_response (for reqid)", "plugin_name",
                    plugin_name, "req_id", request->request_id(), "error",
                    "the stream is ending or too many refusals wait to be sent",
                    logging::SuppressedRecords(*held_back));
    }
  }
}

// The two numbers in the text are the pool's worker count and queue capacity, not a live count: 4
// workers and a queue of 16 read as 4 being served and 16 waiting.
pb::RpcCall PluginRpcStream::RefusePluginRequest(const pb::RpcCall& call,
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

// Runs on a pool worker and returns an answer on each path. Requests rejected here carry their
// error in the metadata, a failed bus request sets the answer's error field, and a completed one
// carries the payload with the reply's metadata.
pb::RpcCall PluginRpcStream::handlePluginRpcRequest(const CallCredentials& credentials,
                                                    const pb::RpcCall& call,
                                                    const std::string& plugin_name) {
  pb::RpcCall answer;
  answer.set_call_type(pb::RpcCall::AGENT_RESPONSE);
  answer.set_request_id(call.request_id());
  auto& answer_metadata = *answer.mutable_metadata();
  const std::string error_key(bus::v1::kRpcErrorKey);
  const std::string error_source_key(bus::v1::kRpcErrorSourceKey);

  // Repeated for each request, so credentials that stop passing are refused on a stream that is
  // already open. The plugin sees a general text, and the detail goes to the log.
  if (auto name = registration_.Authenticate(credentials); !name) {
    logger_.Debug("critical: authentication failed within handlepluginrpcrequest", "plugin_name",
                  plugin_name, "error", StatusError(name.error()));
    answer_metadata[error_key] = "Internal Authentication Error";
    return answer;
  }
  if (call.exchange().empty() || call.method_topic().empty()) {
    logger_.Debug("invalid rpc request from plugin", "plugin_name", plugin_name, "exchange",
                  call.exchange(), "method_topic", call.method_topic());
    answer_metadata[error_key] = "Invalid Request: exchange and MethodTopic required";
    return answer;
  }

  // The plugin's own metadata does not go to the bus as it came; it passes through
  // sanitizeMetadata along with the id and name the host holds for the plugin.
  core::Metadata metadata = sanitizeMetadata(env_.plugin_id, plugin_name, &call.metadata());
  core::RpcReply reply =
      env_.bus->Request(call.exchange(), call.method_topic(), env_.plugin_id, metadata,
                        call.payload(), env_.options.plugin_request_timeout);
  if (!reply.ok()) {
    const base::Error& error = *reply.error;
    if (busRequestFailureLogLevel(error) == logging::kLevelDebug) {
      logger_.Debug("plugin request via bus returned an expected condition", "plugin_name",
                    plugin_name, "req_id", call.request_id(), "error", error);
    } else if (auto held_back = log_.Admit("plugin request via bus failed")) {
      logging::LogDegradation(
          logger_, "plugin request via bus failed", "message bus request could not be completed",
          "request failed; inspect plugin and message bus health",
          "plugin request via bus failure details", error, "plugin_name", plugin_name, "req_id",
          call.request_id(), logging::SuppressedRecords(*held_back));
    }
    answer.set_error(error.Message());
    auto origin = reply.metadata.find(error_source_key);
    // A failed request passes on only the error's source from the reply's metadata. A missing or
    // empty source is reported as internal.
    answer_metadata[error_source_key] = origin != reply.metadata.end() && !origin->second.empty()
                                            ? origin->second
                                            : std::string(bus::v1::kErrorSourceInternal);
    return answer;
  }

  answer.set_payload(std::move(reply.payload));
  for (auto& [key, value] : reply.metadata)
    answer_metadata[key] = value;
  // A bus request can succeed while its handler reports an error in the metadata. That answer
  // still goes out with its payload, and the error is only logged here.
  if (auto reported = reply.metadata.find(error_key); reported != reply.metadata.end()) {
    logger_.Debug("plugin_request handler returned error in metadata", "plugin_name", plugin_name,
                  "req_id", call.request_id(), "controller_error", reported->second);
  }
  return answer;
}

}  // namespace belmoric::plugin_host
