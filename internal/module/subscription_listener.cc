/*
 * Receives frames from one subscription on a background task and hands each to a callback. The
 * helpers open the socket and report a failure before any listener exists. The listener and its
 * task share one state object holding the stop signal, context, socket and handler; Stop closes
 * the signal and the socket, then waits for the task.
 */
#include "internal/module/subscription_listener.h"

#include <fmt/format.h>

#include <utility>

#include "internal/bus/saferecv/receive_loop.h"
#include "internal/bus/saferecv/saferecv.h"
#include "internal/core/exchanges.h"
#include "internal/pluginidentity/identity.h"

namespace belmoric::module {

namespace {

// The pause after an unexpected receive error, so that a failing socket cannot make the loop spin.
constexpr std::chrono::milliseconds kErrorPause{100};

constexpr std::string_view kDatabasePlugin = "database";
constexpr std::string_view kReadyPrefix = "ready.";

}  // namespace

base::Result<bus::socket::SocketPtr> OpenSubscription(core::MessageBus& bus,
                                                      const std::string& exchange,
                                                      const std::vector<std::string>& prefixes,
                                                      std::string_view subscribe_context) {
  auto socket = bus.Subscribe(exchange, prefixes);
  if (!socket) return base::Fail(base::Wrap(socket.error(), subscribe_context));
  return socket;
}

base::Result<std::unique_ptr<SubscriptionListener>> ListenForDatabaseReady(
    core::MessageBus& bus, std::string_view module_name, const base::Context& ctx,
    SubscriptionListener::FrameHandler on_frame, logging::Logger logger) {
  auto socket = OpenSubscription(bus, std::string(core::kPluginEventExchange), {"ready.database"},
                                 "failed to subscribe to database ready event");
  if (!socket) return base::Fail(socket.error());
  return std::make_unique<SubscriptionListener>(fmt::format("{} listener", module_name), ctx,
                                                std::move(*socket), std::move(on_frame),
                                                std::move(logger));
}

// Narrows what the prefix subscription delivers: "ready.database" is cut to "database", and
// pluginidentity decides whether that names the database plugin.
bool IsDatabaseReadyTopic(std::string_view topic) {
  return topic.starts_with(kReadyPrefix) &&
         pluginidentity::BelongsTo(topic.substr(kReadyPrefix.size()), kDatabasePlugin);
}

SubscriptionListener::SubscriptionListener(std::string task_name, const base::Context& ctx,
                                           bus::socket::SocketPtr socket, FrameHandler on_frame,
                                           logging::Logger logger)
    : shared_(std::make_shared<Shared>(ctx, std::move(socket), std::move(on_frame),
                                       std::move(logger))) {
  // The task holds its own reference to the shared state and no pointer to the listener.
  tasks_.Go(std::move(task_name), [shared = shared_] { Run(shared); });
}

void SubscriptionListener::Stop() {
  // The signal is closed before the socket, so a receive that fails because of the close finds the
  // stop already requested. Wait runs on every call, so a repeated Stop also returns only after
  // the task has ended.
  if (shared_->stop.Close()) (void)shared_->socket->Close();
  tasks_.Wait();
}

void SubscriptionListener::Run(const std::shared_ptr<Shared>& shared) {
  bus::saferecv::ReceiveLoop(
      *shared->socket, {&shared->stop, &shared->ctx.Done()},
      {.on_frame =
           [&](const bus::socket::Message& frame) {
             shared->on_frame(frame);
             return bus::saferecv::Next::kReceive;
           },
       .on_error =
           [&](const base::Error& err) {
             // ErrRecvPanic ends the listener for good. Other errors passed here are logged and
             // receiving goes on after the 100 ms pause.
             if (base::Is(err, bus::saferecv::ErrRecvPanic)) {
               shared->logger.Error("subscription receive failed; listener ends", "error", err);
               return bus::saferecv::Next::kEnd;
             }
             shared->logger.Warn("subscription receive failed", "error", err);
             return bus::saferecv::Next::kReceive;
           },
       .error_pause = kErrorPause});
}

}  // namespace belmoric::module
