#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/message.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/streamutil/wrapper.h"

namespace belmoric::streamutil {

// Everything a handle's tasks touch; it outlives the handle for as long as a task runs.
class WrappedStreamSocket::State {
 public:
  State(bus::socket::SocketPtr socket, std::string stream_id, std::string role,
        std::string participant_id, logging::Logger logger, std::shared_ptr<core::MessageBus> bus,
        HandleOptions options);

  const std::string streamID;
  const std::string role;
  const std::string participantID;

  // Both hand `data` on, so that the receiver holds the only reference to its bytes.
  base::Result<> Send(const base::Context& ctx, bus::socket::Message data,
                      std::chrono::nanoseconds deadline);
  base::Result<> TrySend(const base::Context& ctx, bus::socket::Message data);
  base::Result<bus::socket::Message> Receive(const base::Context& ctx,
                                             std::chrono::nanoseconds deadline);
  // `self` is this state, kept for the receive until it completes.
  void ReceiveAsync(std::shared_ptr<State> self, const base::Context& ctx,
                    bus::socket::RecvCallback done);
  base::Result<> Close() BELMORIC_EXCLUDES(close_mu_);

  void runPinger();
  void runDeleteEventListener();

  // A DEBUG record that names the stream, the role and the participant first.
  template <class... Args>
  void debug(logging::Message message, Args&&... args) const {
    logger_.Debug(message, "stream_id", streamID, "role", role, "participant_id", participantID,
                  std::forward<Args>(args)...);
  }
  const logging::Logger& logger() const { return logger_; }

 private:
  void sendPing();
  base::Result<bus::socket::SocketPtr> subscribeDeleteEvents(const std::string& topic);
  // Whether a frame on the deletion topic is the controller's own announcement.
  bool fromController(const bus::socket::Message& frame) const;
  bool waitBeforeRetry(std::chrono::nanoseconds wait);
  void sendDeleteRequest();
  // After a deletion event: stops the pings and leaves the socket open for the owner to take out
  // what is queued and finish what it is sending; returns when the owner closes the handle or
  // the drain timeout passes.
  void drainAfterDeletion();
  void closeAfter(std::string_view cause, std::string_view details);

  const bus::socket::SocketPtr socket_;
  const std::shared_ptr<core::MessageBus> bus_;
  const logging::Logger logger_;
  const HandleOptions options_;
  const std::chrono::nanoseconds ping_interval_;

  base::Signal ping_stop_;
  base::Signal delete_event_stop_;

  // Close runs once; later callers wait for it, without close_mu_.
  base::Mutex close_mu_;
  bool close_started_ BELMORIC_GUARDED_BY(close_mu_) = false;
  base::Signal close_done_;

  // Closed when the deletion event arrives, and when a receive after it found nothing more
  // queued: from then on receives report the end of the stream.
  base::Signal deleted_;
  base::Signal drained_;
};

}  // namespace belmoric::streamutil
