#include "internal/modules/plugin_manager/manager_listeners.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/saferecv/receive_loop.h"
#include "internal/bus/socket/errors.h"
#include "internal/core/exchanges.h"
#include "internal/module/subscription_listener.h"
#include "internal/modules/plugin_manager/upgrade_checkers.h"

namespace belmoric::plugin_manager {

namespace {

// The pause after an unexpected receive error, so that a failing socket cannot make a loop spin.
constexpr std::chrono::seconds kReceiveErrorPause{1};

// When the sweep after one at `last` is due; never, for an interval past the clock's range, which
// leaves the sweeps to idle reports instead of wrapping the deadline into the past.
base::MonoClock::time_point SweepDue(base::MonoClock::time_point last,
                                     std::chrono::nanoseconds interval) {
  return interval >= base::MonoClock::time_point::max() - last ? base::MonoClock::time_point::max()
                                                               : last + interval;
}

}  // namespace

// What wakes the workload-idle listener besides its stop signals: the completion of its one
// outstanding receive, or a note that something may have been parked. Shared with the receive's
// callback, which may complete after the listener has ended.
struct ReconcileTasks::IdleWake {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<base::Result<bus::socket::Message>> received BELMORIC_GUARDED_BY(mu);
  bool deferrals_changed BELMORIC_GUARDED_BY(mu) = false;
};

ReconcileTasks::ReconcileTasks(std::shared_ptr<ReconcilePass> pass,
                               std::shared_ptr<core::MessageBus> bus, logging::Logger logger)
    : pass_(std::move(pass)),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      idle_wake_(std::make_shared<IdleWake>()) {}

void ReconcileTasks::Start(const base::Context& ctx, const Options& options) {
  StartAutostartChangeListener(ctx);
  StartWorkloadIdleListener(ctx, options.idle_sweep_interval);
  const auto run_pass = [this](std::string_view trigger) { RunPass(trigger); };
  if (options.check_interval > std::chrono::nanoseconds::zero()) {
    tasks_.Go("plugin-manager-periodic-check",
              [this, ctx, run_pass, interval = options.check_interval, draw = options.draw] {
                periodicUpgradeChecker(interval, {.stop = stop_, .ctx = ctx}, run_pass, draw,
                                       logger_);
              });
  }
  if (options.upgrade_after_start > std::chrono::nanoseconds::zero()) {
    tasks_.Go("plugin-manager-delayed-check",
              [this, ctx, run_pass, delay = options.upgrade_after_start, draw = options.draw] {
                delayedUpgradeChecker(delay, {.stop = stop_, .ctx = ctx}, run_pass, draw, logger_);
              });
  }
}

void ReconcileTasks::noteDeferralsChanged() {
  {
    base::MutexLock lock(idle_wake_->mu);
    idle_wake_->deferrals_changed = true;
  }
  idle_wake_->cv.NotifyAll();
}

void ReconcileTasks::Stop() {
  stop_.Close();
  tasks_.Wait();
}

void ReconcileTasks::RunPass(std::string_view trigger) {
  pass_->checkAndStartMissing(trigger);
  noteDeferralsChanged();
}

void ReconcileTasks::StartAutostartChangeListener(const base::Context& ctx) {
  auto socket = module::OpenSubscription(*bus_, std::string(core::kPluginEventExchange),
                                         {std::string(kAutostartChangedTopic)},
                                         "subscribe autostart.changed");
  if (!socket) {
    logger_.Error("failed to subscribe to autostart change events", "error", socket.error());
    return;
  }
  tasks_.Go("plugin-manager-autostart-change", [this, ctx, socket = std::move(*socket)] {
    listenForAutostartConfigChanges(ctx, *socket);
  });
}

void ReconcileTasks::listenForAutostartConfigChanges(const base::Context& ctx,
                                                     bus::socket::Socket& socket) {
  (void)bus::saferecv::ReceiveLoop(socket, {&stop_, &ctx.Done()},
                                   {.on_frame =
                                        [this](const bus::socket::Message&) {
                                          RunPass(kTriggerAutostartChanged);
                                          return bus::saferecv::Next::kReceive;
                                        },
                                    .on_error =
                                        [this](const base::Error& error) {
                                          logger_.Error("error receiving autostart change event",
                                                        "error", error);
                                          return bus::saferecv::Next::kReceive;
                                        },
                                    .error_pause = kReceiveErrorPause});
  (void)socket.Close();  // closed already when the loop ended by a stop
}

void ReconcileTasks::StartWorkloadIdleListener(const base::Context& ctx,
                                               std::chrono::nanoseconds interval) {
  auto socket =
      module::OpenSubscription(*bus_, std::string(core::kPluginEventExchange),
                               {std::string(kWorkloadIdleTopic)}, "subscribe workload.idle.");
  if (!socket) {
    logger_.Error("failed to subscribe to workload idle events", "error", socket.error());
    return;
  }
  tasks_.Go("plugin-manager-workload-idle", [this, ctx, interval, socket = std::move(*socket)] {
    listenForWorkloadIdle(ctx, *socket, interval);
  });
}

void ReconcileTasks::listenForWorkloadIdle(const base::Context& ctx, bus::socket::Socket& socket,
                                           std::chrono::nanoseconds interval) {
  IdleWake& wake = *idle_wake_;
  const base::SignalWaker on_stop(stop_, wake.mu, wake.cv);
  const base::SignalWaker on_cancel(ctx.Done(), wake.mu, wake.cv);
  const auto stopped = [&] { return stop_.IsClosed() || ctx.IsDone(); };
  auto last_sweep = base::Monotonic().Now();
  const auto sweep = [&] {
    pass_->sweepDeferrals();
    last_sweep = base::Monotonic().Now();
  };
  bool receiving = false;
  while (!stopped()) {
    if (!receiving) {
      auto armed = socket.RecvAsync([wake = idle_wake_](base::Result<bus::socket::Message> frame) {
        {
          base::MutexLock lock(wake->mu);
          wake->received.emplace(std::move(frame));
        }
        wake->cv.NotifyAll();
      });
      if (!armed && base::Is(armed.error(), bus::socket::ErrClosed)) break;
      if (!armed) {
        logger_.Error("error receiving workload idle event", "error", armed.error());
        if (base::WaitAny({&stop_, &ctx.Done()}, base::Monotonic().After(kReceiveErrorPause))) {
          break;
        }
        continue;
      }
      receiving = true;
    }
    // Asked before the wait: a change parked after this look wakes the wait through the note.
    const bool parked = pass_->hasDeferrals();
    const auto deadline =
        parked ? SweepDue(last_sweep, interval) : base::MonoClock::time_point::max();
    // Built where it is declared: GCC's -O3 analysis takes a disengaged optional that is assigned
    // later for one whose shared state may be read uninitialised.
    bool ended = false;
    auto received = [&]() -> std::optional<base::Result<bus::socket::Message>> {
      base::MutexLock lock(wake.mu);
      base::Monotonic().WaitUntil(wake.mu, wake.cv, deadline, [&]() BELMORIC_REQUIRES(wake.mu) {
        return wake.received.has_value() || wake.deferrals_changed || stopped();
      });
      if (stopped()) {
        ended = true;
        return std::nullopt;
      }
      wake.deferrals_changed = false;
      return std::exchange(wake.received, std::nullopt);
    }();
    if (ended) break;
    if (received) {
      // An asynchronous receive ends with a frame or with the socket's close.
      if (!*received) break;
      receiving = false;
      sweep();
      continue;
    }
    if (parked && base::Monotonic().Now() - last_sweep >= interval && pass_->hasDeferrals()) {
      sweep();
    }
  }
  (void)socket.Close();
}

}  // namespace belmoric::plugin_manager
