#include "internal/module/subscription_listener.h"

#include <utility>

#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/options.h"

namespace belmoric::module {

namespace {

// The pause after an unexpected receive error, so that a failing socket cannot make the loop spin.
constexpr std::chrono::milliseconds kErrorPause{100};

}  // namespace

base::Result<bus::socket::SocketPtr> OpenSubscription(core::MessageBus& bus,
                                                      const std::string& exchange,
                                                      const std::vector<std::string>& prefixes,
                                                      std::chrono::nanoseconds poll,
                                                      std::string_view subscribe_context,
                                                      std::string_view configure_context) {
  auto socket = bus.Subscribe(exchange, prefixes);
  if (!socket) return base::Fail(base::Wrap(socket.error(), subscribe_context));
  if (auto set = (*socket)->SetOption(bus::socket::kOptionRecvDeadline, poll); !set) {
    (*socket)->Close();
    return base::Fail(base::Wrap(set.error(), configure_context));
  }
  return socket;
}

SubscriptionListener::SubscriptionListener(std::string task_name, const base::Context& ctx,
                                           bus::socket::SocketPtr socket, FrameHandler on_frame,
                                           logging::Logger logger)
    : shared_(std::make_shared<Shared>(ctx, std::move(socket), std::move(on_frame),
                                       std::move(logger))) {
  tasks_.Go(std::move(task_name), [shared = shared_] { Run(shared); });
}

void SubscriptionListener::Stop() {
  if (shared_->stop.Close()) shared_->socket->Close();
  tasks_.Wait();
}

void SubscriptionListener::Run(const std::shared_ptr<Shared>& shared) {
  while (!shared->stop.IsClosed() && !shared->ctx.IsDone()) {
    auto frame = bus::saferecv::Recv(*shared->socket);
    if (frame) {
      shared->on_frame(*frame);
      continue;
    }
    const base::Error& err = frame.error();
    if (base::Is(err, bus::socket::ErrRecvTimeout)) continue;
    if (base::Is(err, bus::socket::ErrClosed)) return;
    if (base::Is(err, bus::saferecv::ErrRecvPanic)) {
      shared->logger.Error("subscription receive failed; listener ends", "error", err);
      return;
    }
    shared->logger.Warn("subscription receive failed", "error", err);
    shared->stop.WaitFor(kErrorPause);
  }
}

}  // namespace belmoric::module
