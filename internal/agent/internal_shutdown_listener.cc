#include "internal/agent/internal_shutdown_listener.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "internal/agent/agent_logger.h"
#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/v1/envelope.h"

namespace belmoric::agent {

std::string shutdownRequester(std::string_view frame) {
  const std::size_t newline = frame.find(bus::v1::kFrameSeparator);
  if (newline == std::string_view::npos) return "unknown";
  auto envelope = bus::v1::DecodeEnvelope(frame.substr(newline + 1));
  if (!envelope) return "unknown";
  auto trigger = envelope->metadata().find("triggered_by");
  if (trigger == envelope->metadata().end()) return envelope->source();
  return fmt::format("{} (triggered by: {})", envelope->source(), trigger->second);
}

void runInternalShutdownListener(bus::socket::Socket& subscriber, ShutdownRequestQueue& requests) {
  const logging::Logger& log = agentLogger();
  while (true) {
    auto message = bus::saferecv::Recv(subscriber);
    if (!message) {
      if (base::Is(message.error(), bus::socket::ErrClosed)) {
        log.Debug("internal shutdown listener: socket closed");
        return;
      }
      log.Error("internal shutdown listener: error receiving message", "error", message.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    log.Debug("internal shutdown listener: received shutdown request message");
    log.Info("shutdown request received", "source", shutdownRequester(message->view()));
    if (requests.TryPut()) {
      log.Debug("internal shutdown listener: shutdown signal sent to main loop");
    } else {
      log.Debug("internal shutdown listener: shutdown already in progress, discarding signal");
    }
    return;
  }
}

}  // namespace belmoric::agent
