/*
 * Runs the module's life cycle around a shared State. Start wires the control exchange and the
 * ping subscription to that state and launches two tasks: one feeds it ping frames, the other has
 * it look for timeouts once per period. Stop signals both tasks, joins them and then drops the
 * streams. The control handler owns the state by shared_ptr and does not touch the controller, so
 * a request that arrives after the controller is gone still finds a valid object.
 */
#include "internal/modules/streams_controller/streams_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/base/mono_clock.h"
#include "internal/bus/saferecv/receive_loop.h"

namespace belmoric::streams_controller {
namespace {

void runPingListener(const std::shared_ptr<StreamsController::State>& state,
                     bus::socket::Socket& socket, const base::Signal& stop,
                     const base::Context& ctx) {
  const logging::Logger& logger = state->logger();
  logger.Trace("ping listener started");
  // Both callbacks ask for the next receive, so neither a frame nor an error ends the loop; that
  // is left to the two signals.
  bus::saferecv::ReceiveLoop(socket, {&stop, &ctx.Done()},
                             {.on_frame =
                                  [&](const bus::socket::Message& frame) {
                                    state->processPingMessage(frame);
                                    return bus::saferecv::Next::kReceive;
                                  },
                              .on_error =
                                  [&](const base::Error& err) {
                                    logger.Error("error receiving from ping subscription socket",
                                                 "error", err);
                                    return bus::saferecv::Next::kReceive;
                                  },
                              .error_pause = state->options().receive_error_pause});
  logger.Trace("ping listener stopped");
}

void runPingMonitor(const std::shared_ptr<StreamsController::State>& state,
                    const base::Signal& stop, const base::Context& ctx) {
  state->logger().Trace("ping monitor started");
  base::MonoClock& clock = base::Monotonic();
  const auto period = state->options().monitor_period;
  auto next = clock.Now() + period;
  // False means that `next` was reached, true that a signal fired. With a period of 10 s, a pass
  // due at 10 s that ends at 25 s makes `next` max(20, 25) = 25: one pass runs at once and the
  // following one is due at 35 s.
  while (!base::WaitAny({&stop, &ctx.Done()}, next)) {
    state->checkPingTimeouts();
    // A pass that overran its period drops the ticks it missed.
    next = std::max(next + period, clock.Now());
  }
  state->logger().Trace("ping monitor stopped");
}

}  // namespace

StreamsController::StreamsController(StreamsControllerOptions options)
    : state_(std::make_shared<State>(options, logging::NewModuleLogger(kModuleName))) {}

// A controller destroyed while running still ends and joins its tasks.
StreamsController::~StreamsController() {
  if (pingSubSocket_) (void)Stop();
}

base::Result<> StreamsController::Start(
    const base::Context& ctx, const std::string& /*name*/, std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<const core::AgentConfigInterface> /*agent_config*/,
    std::shared_ptr<core::RpcManagerInterface> /*rpc_manager*/) {
  const logging::Logger& logger = state_->logger();
  // Must precede Serve, since a request may arrive as soon as the exchange is served. The state
  // keeps only a weak_ptr, so the handler held by the bus does not keep the bus alive in turn.
  state_->SetBus(bus);
  logger.Debug("starting");

  const std::string control(kControlExchange);
  auto served = bus->Serve(
      control, [state = state_](const std::string& exchange, const std::string& method,
                                const std::string& caller, const core::Metadata& metadata,
                                const std::string& payload) {
        return state->handleControlRequest(exchange, method, caller, metadata, payload);
      });
  if (!served) {
    return base::Fail(
        base::Wrapf(served.error(), "failed to start serving control exchange {}", control));
  }

  const std::string events(kEventExchange);
  auto socket = bus->Subscribe(events, {std::string(kPingPrefix)});
  if (!socket) {
    return base::Fail(base::Wrapf(socket.error(), "failed to subscribe to ping events ({}{})",
                                  events, kPingPrefix));
  }
  pingSubSocket_ = *socket;

  // The tasks use stopChan_ through `this`, so they must be joined before the controller's members
  // go away; Stop does that.
  wg_.Go("streams ping listener", [state = state_, socket = pingSubSocket_, this, ctx] {
    runPingListener(state, *socket, stopChan_, ctx);
  });
  wg_.Go("streams ping monitor",
         [state = state_, this, ctx] { runPingMonitor(state, stopChan_, ctx); });
  logger.Debug("streams controller ready");
  return {};
}

base::Result<> StreamsController::Stop() {
  // A repeated call does nothing, and a concurrent one waits until the first has finished.
  std::call_once(stopOnce_, [this] {
    const logging::Logger& logger = state_->logger();
    logger.Info("streams controller stopping");
    stopChan_.Close();
    if (pingSubSocket_) (void)pingSubSocket_->Close();
    wg_.Wait();
    // Only after the join, when no ping or monitor pass can still be working on the streams.
    state_->dropAll();
    logger.Info("streams controller stopped");
  });
  return {};
}

}  // namespace belmoric::streams_controller
