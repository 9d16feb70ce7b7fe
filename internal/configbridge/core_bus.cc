/*
 * Carries configuration-sync traffic over the agent's message bus. Subscribe opens a socket, keeps
 * the receiver pair in a list and starts a task on recvLoop, which decodes each frame, reports
 * drops, and passes topic and payload to the receiver through Guarded. Close works in a fixed
 * order: it sets the stop flag under the lock, signals the stop, closes the sockets, waits for the
 * tasks and only then frees the receivers, because the tasks hold plain references into that list.
 * Publish touches none of this state.
 */
#include "internal/configbridge/core_bus.h"

#include <exception>
#include <utility>

#include "internal/bus/saferecv/receive_loop.h"
#include "internal/configbridge/decode_bus_message.h"
#include "internal/core/exchanges.h"
#include "plugin-sdk/sdk/configsync/manager.h"

namespace belmoric::configbridge {
namespace {

// The agent declares the sync's exchanges at start, so that no plugin can give them another
// pattern before a module subscribes.
static_assert(core::kConfigSyncExchange == configsync::kSyncExchange);
static_assert(core::kConfigAckExchange == configsync::kAckExchange);

// The pause after a failed receive, so that a failing socket cannot make its task spin.
constexpr std::chrono::seconds kReceiveErrorPause{1};

}  // namespace

std::shared_ptr<CoreBus> CoreBus::NewCoreBus(std::shared_ptr<core::MessageBus> bus,
                                             std::string source, const logging::Logger& logger) {
  // The subsystem attribute is bound here and not in the constructor, so a bridge built directly
  // logs with the logger exactly as it was given.
  return std::make_shared<CoreBus>(std::move(bus), std::move(source),
                                   logger.With("subsystem", "configbridge"));
}

CoreBus::CoreBus(std::shared_ptr<core::MessageBus> bus, std::string source, logging::Logger logger)
    : bus_(std::move(bus)), source_(std::move(source)), logger_(std::move(logger)) {}

base::Result<> CoreBus::Publish(const std::string& exchange, const std::string& topic,
                                const std::string& payload,
                                const std::map<std::string, std::string>& metadata) {
  // The message bus takes the metadata before the payload, the reverse of this method's own order.
  // No lock is needed, since bus_ and source_ are const members.
  return bus_->Publish(exchange, topic, source_, metadata, payload);
}

base::Result<> CoreBus::Subscribe(const std::string& exchange, const std::string& topic,
                                  configsync::Receiver receiver,
                                  configsync::DropReceiver on_dropped) {
  {
    // Refuses early, so that a closed bridge does not even open a socket. The lock is let go
    // before the bus is called, which is why the flag has to be read again afterwards.
    base::MutexLock lock(mu_);
    if (stopped_) return base::Fail(ErrBusClosed);
  }
  // No receive deadline: the task sleeps until a frame or the socket's close.
  auto socket = bus_->Subscribe(exchange, {topic});
  if (!socket) return base::Fail(base::Wrapf(socket.error(), "subscribe {}/{}", exchange, topic));

  base::MutexLock lock(mu_);
  // A Close that ran meanwhile has taken the sockets already: this one would outlive it.
  if (stopped_) {
    (void)(*socket)->Close();
    return base::Fail(ErrBusClosed);
  }
  sockets_.push_back(*socket);
  // A std::list leaves its elements in place as later subscriptions are added, so the task can
  // keep this reference; a vector could move them on growth.
  const Receivers& kept = receivers_.emplace_back(std::move(receiver), std::move(on_dropped));
  // Started under the lock, so that a Close after it finds the task to wait for.
  wg_.Go("configbridge " + exchange + "/" + topic,
         [this, socket = *socket, exchange, &kept] { recvLoop(*socket, exchange, kept); });
  return {};
}

void CoreBus::Close() {
  std::vector<bus::socket::SocketPtr> sockets;
  bool first = false;
  {
    base::MutexLock lock(mu_);
    if (!stopped_) {
      first = true;
      stopped_ = true;
      sockets.swap(sockets_);
    }
  }
  if (!first) {
    // The destructor's Close after an explicit one comes through here and finds the signal already
    // closed.
    closed_.Wait();
    return;
  }
  // Signalled before the sockets close, so that a task woken by its socket's close can already see
  // the stop.
  stopCh_.Close();
  for (const auto& socket : sockets)
    (void)socket->Close();
  wg_.Wait();
  // Declared outside the locked block, so the receivers are destroyed as the function returns:
  // their destructors run without mu_ held, and no member is used after that point.
  std::list<Receivers> released;
  {
    base::MutexLock lock(mu_);
    released.swap(receivers_);
  }
  closed_.Close();
}

void CoreBus::recvLoop(bus::socket::Socket& socket, const std::string& exchange,
                       const Receivers& receivers) {
  // The socket's count is treated as a running total, and only the growth is passed on: after a
  // report at 171, a reading of 180 gives 9.
  std::uint64_t dropped_before = 0;
  bus::saferecv::ReceiveLoop(
      socket, {&stopCh_},
      {.on_frame =
           [&](const bus::socket::Message& frame) {
             // Decoded before the drop check, because a failure in the drop receiver is logged
             // under this topic. A frame that does not decode still triggers the drop report, with
             // an empty topic.
             auto message = DecodeBusMessage(frame);
             // Whatever the queue dropped was older than this frame, and is reported first.
             if (auto dropped = socket.DroppedFrames(); dropped && *dropped > dropped_before) {
               const std::uint64_t count = *dropped - dropped_before;
               // Moved forward before the call, and also without a drop receiver, so that a
               // throwing or absent one does not get the same loss counted again.
               dropped_before = *dropped;
               if (receivers.on_dropped) {
                 Guarded(exchange, message ? message->topic : "",
                         [&] { receivers.on_dropped(count); });
               }
             }
             if (!message) {
               logging::LogDegradation(
                   logger_, "configuration bus message rejected",
                   "received message did not match the configuration bridge envelope",
                   "message was discarded; correct the publishing module payload",
                   "configuration bus message decode failure details", message.error(), "exchange",
                   exchange);
               return bus::saferecv::Next::kReceive;
             }
             Guarded(exchange, message->topic,
                     [&] { receivers.on_message(message->topic, message->payload); });
             return bus::saferecv::Next::kReceive;
           },
       .on_error =
           [&](const base::Error& error) {
             logger_.Error("configbridge receive error", "exchange", exchange, "error", error);
             return bus::saferecv::Next::kReceive;
           },
       .error_pause = kReceiveErrorPause});
}

void CoreBus::Guarded(const std::string& exchange, const std::string& topic,
                      const std::function<void()>& call) const {
  try {
    call();
  } catch (const std::exception& e) {
    logger_.Error("configbridge receiver failed", "exchange", exchange, "topic", topic, "error",
                  base::Error(e.what()));
  } catch (...) {
    // A thrown value that is not a std::exception has no text to read, so a fixed one stands in.
    logger_.Error("configbridge receiver failed", "exchange", exchange, "topic", topic, "error",
                  base::Error("unknown exception"));
  }
}

}  // namespace belmoric::configbridge
