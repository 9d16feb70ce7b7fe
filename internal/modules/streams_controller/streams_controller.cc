#include "internal/modules/streams_controller/streams_controller.h"

#include <fmt/format.h>

#include <condition_variable>
#include <utility>

#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/options.h"

namespace belmoric::streams_controller {
namespace {

// Waits until `deadline`; false as soon as the module stops or its start context ends.
bool WaitForTick(const base::Signal& stop, const base::Context& ctx,
                 std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable cv;
  base::SignalWaker stop_waker(stop, mu, cv);
  base::SignalWaker ctx_waker(ctx.Done(), mu, cv);
  std::unique_lock lock(mu);
  return !cv.wait_until(lock, deadline, [&] { return stop.IsClosed() || ctx.IsDone(); });
}

void runPingListener(const std::shared_ptr<StreamsController::State>& state,
                     const bus::socket::SocketPtr& socket, const base::Signal& stop,
                     const base::Context& ctx) {
  const logging::Logger& logger = state->logger();
  logger.Trace("ping listener started");
  while (!stop.IsClosed() && !ctx.IsDone()) {
    auto frame = bus::saferecv::Recv(*socket);
    if (frame) {
      state->processPingMessage(*frame);
      continue;
    }
    if (base::Is(frame.error(), bus::socket::ErrRecvTimeout)) continue;
    if (stop.IsClosed() || ctx.IsDone()) break;
    logger.Error("error receiving from ping subscription socket", "error", frame.error());
    stop.WaitFor(state->options().receive_error_pause);
  }
  logger.Trace("ping listener stopped");
}

void runPingMonitor(const std::shared_ptr<StreamsController::State>& state,
                    const base::Signal& stop, const base::Context& ctx) {
  state->logger().Trace("ping monitor started");
  const auto period = state->options().monitor_period;
  auto next = std::chrono::steady_clock::now() + period;
  while (WaitForTick(stop, ctx, next)) {
    state->checkPingTimeouts();
    // A pass that overran its period drops the ticks it missed.
    next = std::max(next + period, std::chrono::steady_clock::now());
  }
  state->logger().Trace("ping monitor stopped");
}

}  // namespace

StreamsController::StreamsController(StreamsControllerOptions options)
    : state_(std::make_shared<State>(options, logging::NewModuleLogger(kModuleName))) {}

// A controller destroyed while running still ends and joins its tasks.
StreamsController::~StreamsController() {
  if (pingSubSocket_) Stop();
}

base::Result<> StreamsController::Start(
    const base::Context& ctx, const std::string& /*name*/, std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<const core::AgentConfigInterface> /*agent_config*/,
    std::shared_ptr<core::RpcManagerInterface> /*rpc_manager*/) {
  const logging::Logger& logger = state_->logger();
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
  auto deadline =
      (*socket)->SetOption(bus::socket::kOptionRecvDeadline, state_->options().ping_recv_deadline);
  if (!deadline) {
    (*socket)->Close();
    return base::Fail(base::Wrap(deadline.error(), "failed to configure ping subscription socket"));
  }
  pingSubSocket_ = *socket;

  wg_.Go("streams ping listener", [state = state_, socket = pingSubSocket_, this, ctx] {
    runPingListener(state, socket, stopChan_, ctx);
  });
  wg_.Go("streams ping monitor",
         [state = state_, this, ctx] { runPingMonitor(state, stopChan_, ctx); });
  logger.Debug("streams controller ready");
  return {};
}

base::Result<> StreamsController::Stop() {
  std::call_once(stopOnce_, [this] {
    const logging::Logger& logger = state_->logger();
    logger.Info("streams controller stopping");
    stopChan_.Close();
    if (pingSubSocket_) pingSubSocket_->Close();
    wg_.Wait();
    state_->dropAll();
    logger.Info("streams controller stopped");
  });
  return {};
}

}  // namespace belmoric::streams_controller
