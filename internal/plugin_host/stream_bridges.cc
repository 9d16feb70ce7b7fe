/*
 * Opens a plugin's bidirectional stream call and hands it to a bridge session running on a
 * background task. Open authenticates the caller, reads the stream id from the call metadata and
 * takes one of a limited number of bridge slots, in that order; a failure at any step finishes the
 * call with a status. The slot is held until the session's Run returns, so the count covers
 * teardown too.
 */
#include <fmt/format.h>

#include <utility>

#include "internal/plugin_host/call_credentials.h"
#include "internal/plugin_host/plugin_stream_bridges.h"
#include "internal/plugin_host/status_error.h"
#include "internal/plugin_host/stream_bridge.h"

namespace belmoric::plugin_host {
namespace {

namespace pb = ::plugin::v1;

constexpr std::string_view kStreamIDHeader = "x-plugin-stream-id";

// The call's own context: cancelled with the call, and ending at its deadline if it has one.
std::pair<base::Context, base::CancelFunc> CallContext(const grpc::CallbackServerContext& context) {
  const auto deadline = context.deadline();
  // gRPC gives the deadline as a system_clock time, so the subtraction needs the same clock.
  const auto now = std::chrono::system_clock::now();
  // gRPC reports "no deadline" as a time far in the future.
  if (deadline - now > std::chrono::hours(24 * 365)) {
    return base::WithCancel(base::Context::Background());
  }
  // A deadline 30 s away becomes a timeout of 30,000,000,000 ns. The check above keeps the value
  // within a year, which fits 64-bit nanoseconds.
  return base::WithTimeout(base::Context::Background(),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now));
}

}  // namespace

grpc::ServerBidiReactor<pb::StreamData, pb::StreamData>* PluginStreamBridges::Open(
    grpc::CallbackServerContext* context, std::shared_ptr<const void> owner) {
  // Rejected calls return the reactor as well, because the status given to Finish reaches the
  // plugin through it.
  auto [call, reactor] =
      BridgeCall::Start(context, env_.options.stream_reset_grace, std::move(owner));
  auto name = registration_.Authenticate(CallCredentials::From(*context));
  if (!name) {
    logging::LogDegradation(logger_, "stream bridge authentication rejected",
                            "plugin credentials were invalid or unavailable",
                            "bridge request was rejected; restart or re-register the plugin",
                            "stream bridge authentication failure details",
                            StatusError(name.error()));
    call->Finish(name.error());
    return reactor;
  }
  logger_.Debug("stream bridge connected", "plugin_name", *name);
  std::optional<std::string> stream_id = FirstMetadataValue(*context, kStreamIDHeader);
  if (!stream_id) {
    logger_.Error("stream bridge failed: missing stream id in metadata", "plugin_name", *name,
                  "metadata_key", kStreamIDHeader);
    call->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                              fmt::format("missing '{}' metadata header", kStreamIDHeader)));
    return reactor;
  }
  if (stream_id->empty()) {
    logger_.Error("stream bridge failed: empty stream id in metadata", "plugin_name", *name,
                  "metadata_key", kStreamIDHeader);
    call->Finish(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                     fmt::format("metadata header '{}' cannot be empty", kStreamIDHeader)));
    return reactor;
  }
  logger_.Debug("received stream id via metadata", "plugin_name", *name, "stream_id", *stream_id);
  // Taken after the other checks, so the rejections above have no slot to give back.
  if (!reserveStreamBridge()) {
    const std::size_t limit = env_.options.limits.max_stream_bridges;
    log_.LimitReached(*name, "agent.plugin_limits.max_stream_bridges", limit);
    call->Finish(grpc::Status(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("stream bridge limit reached: a plugin holds at most {} open stream bridges "
                    "(agent.plugin_limits.max_stream_bridges)",
                    limit)));
    return reactor;
  }

  auto [call_ctx, cancel_call] = CallContext(*context);
  // Ties the plugin's cancellation to the context the session watches, in addition to the
  // deadline.
  call->Cancelled().OnClose(cancel_call);
  auto session = std::make_shared<StreamBridgeSession>(
      StreamBridgeSession::Identity{env_.plugin_id, *name, *stream_id}, call, env_.bus, logger_,
      env_.stopping, call_ctx, env_.options.stream_bridge);
  // Joining the stream may wait for the controller and for the peer's socket: never on a gRPC
  // thread.
  tasks_.Go("stream-bridge", [this, session, cancel_call] {
    session->Run(tasks_);
    // Cancels the context even after a normal end, when neither a cancellation nor the deadline
    // has ended it.
    cancel_call();
    releaseStreamBridge();
  });
  return reactor;
}

// The test and the increment share one lock hold. With a limit of 2 and one bridge open, two
// simultaneous calls cannot both pass: the first raises the count to 2 and the second is refused.
bool PluginStreamBridges::reserveStreamBridge() {
  base::MutexLock lock(mu_);
  if (open_bridges_ >= env_.options.limits.max_stream_bridges) return false;
  ++open_bridges_;
  return true;
}

// Call once per successful reservation; a refused one never raised the count.
void PluginStreamBridges::releaseStreamBridge() {
  base::MutexLock lock(mu_);
  --open_bridges_;
}

}  // namespace belmoric::plugin_host
