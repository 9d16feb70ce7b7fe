#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_manager/manager_settings.h"
#include "internal/modules/plugin_manager/reconcile_pass.h"
#include "internal/shared/jitter.h"

namespace belmoric::plugin_manager {

inline constexpr std::string_view kAutostartChangedTopic = "autostart.changed";
inline constexpr std::string_view kWorkloadIdleTopic = "workload.idle.";

// The manager's reconcile tasks after start-up: the autostart-change listener, the
// workload-idle listener and the two upgrade checkers. Each listener subscribes before Start
// returns, so an event published after Start is never missed.
//
// No task polls. The listeners block in their receive until an event, the stop signal or the
// context's end; the workload-idle listener adds a deadline only while something is parked, so
// that parked changes are swept every idle_sweep_interval (30 s by default) even without events.
// Passes run here wake it when they leave something parked; code that parks a change elsewhere
// calls noteDeferralsChanged.
class ReconcileTasks {
 public:
  struct Options {
    std::chrono::nanoseconds check_interval{};
    std::chrono::nanoseconds upgrade_after_start{};
    std::chrono::nanoseconds idle_sweep_interval = kIdleSweepInterval;
    // The jitter draw of the checkers; empty for the process-wide random source.
    shared::UniformDraw draw{};
  };

  ReconcileTasks(std::shared_ptr<ReconcilePass> pass, std::shared_ptr<core::MessageBus> bus,
                 logging::Logger logger);
  ~ReconcileTasks() { Stop(); }
  ReconcileTasks(const ReconcileTasks&) = delete;
  ReconcileTasks& operator=(const ReconcileTasks&) = delete;

  // Subscribes the listeners and starts every task. A listener whose subscription fails is
  // logged and left out; the other tasks still run. Once only.
  void Start(const base::Context& ctx, const Options& options);

  // Lets the workload-idle listener arm its sweep deadline for a change parked meanwhile.
  void noteDeferralsChanged();

  // Ends every task and waits for them; a pass under way finishes first. Idempotent.
  void Stop();

  // Tasks still running.
  std::size_t Running() const { return tasks_.Running(); }

 private:
  struct IdleWake;

  void StartAutostartChangeListener(const base::Context& ctx);
  void StartWorkloadIdleListener(const base::Context& ctx, std::chrono::nanoseconds interval);
  void listenForAutostartConfigChanges(const base::Context& ctx, bus::socket::Socket& socket);
  void listenForWorkloadIdle(const base::Context& ctx, bus::socket::Socket& socket,
                             std::chrono::nanoseconds interval);
  void RunPass(std::string_view trigger);

  const std::shared_ptr<ReconcilePass> pass_;
  const std::shared_ptr<core::MessageBus> bus_;
  const logging::Logger logger_;
  const std::shared_ptr<IdleWake> idle_wake_;
  base::Signal stop_;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::plugin_manager
