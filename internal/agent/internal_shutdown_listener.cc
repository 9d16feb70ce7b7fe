/*
 * Turns one shutdown message from the bus into one entry in the queue that the main loop reads.
 * The receive loop calls back for a frame or a failure: a frame is logged with its requester,
 * offered to the queue and ends the loop, while a failure is logged and receiving goes on after a
 * pause. A closed socket ends the loop without a request.
 */
#include "internal/agent/internal_shutdown_listener.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/agent/agent_logger.h"
#include "internal/bus/saferecv/receive_loop.h"
#include "internal/bus/v1/envelope/frame.h"

namespace belmoric::agent {
namespace {

// After a failed receive, so that a failing socket cannot make the listener spin.
constexpr std::chrono::milliseconds kReceiveErrorPause{100};

}  // namespace

std::string shutdownRequester(const bus::socket::Message& frame) {
  auto parsed = bus::v1::ParseFrame(frame);
  if (!parsed) return "unknown";
  const bus::v1::Envelope& envelope = parsed->envelope;
  // The trigger is optional metadata: without the key the source alone is returned, so the absent
  // case must be ruled out before trigger->second is read.
  auto trigger = envelope.metadata().find("triggered_by");
  if (trigger == envelope.metadata().end()) return envelope.source();
  return fmt::format("{} (triggered by: {})", envelope.source(), trigger->second);
}

void runInternalShutdownListener(bus::socket::Socket& subscriber, ShutdownRequestQueue& requests) {
  const logging::Logger& log = agentLogger();
  auto end = bus::saferecv::ReceiveLoop(
      subscriber, {},
      {.on_frame =
           [&](const bus::socket::Message& message) {
             log.Debug("internal shutdown listener: received shutdown request message");
             log.Info("shutdown request received", "source", shutdownRequester(message));
             // A refused put means a request is already queued. Only the log line differs, as one
             // request is enough to stop the agent and the listener ends either way.
             if (requests.TryPut()) {
               log.Debug("internal shutdown listener: shutdown signal sent to main loop");
             } else {
               log.Debug(
                   "internal shutdown listener: shutdown already in progress, discarding signal");
             }
             return bus::saferecv::Next::kEnd;
           },
       .on_error =
           [&](const base::Error& err) {
             log.Error("internal shutdown listener: error receiving message", "error", err);
             return bus::saferecv::Next::kReceive;
           },
       .error_pause = kReceiveErrorPause});
  // An end through a received frame was already logged in the callback, so only the closed socket
  // is told here.
  if (end == bus::saferecv::LoopEnd::kClosed) {
    log.Debug("internal shutdown listener: socket closed");
  }
}

}  // namespace belmoric::agent
