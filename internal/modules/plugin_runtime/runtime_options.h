#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/child_process.h"
#include "internal/modules/plugin_runtime/health_snapshot.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"
#include "internal/modules/plugin_runtime/plugin_session.h"
#include "internal/modules/plugin_runtime/stdio_plugin_session.h"
#include "internal/plugin_host/server.h"
#include "internal/shared/jitter.h"

namespace belmoric::plugin_runtime {

inline constexpr std::string_view kModuleName = "agent-core:plugin-runtime";
inline constexpr std::string_view kControlExchange = core::kPluginControlExchange;
inline constexpr std::string_view kEventExchange = core::kPluginEventExchange;
inline constexpr std::string_view kActionsExchange = core::kActionsExchange;
inline constexpr std::string_view kOTPEnvironmentName = "BELMORIC_AGENT_OTP";
// The mark of the instance a plugin process belongs to: its identity, which is no secret. The
// processes it starts inherit it, also those that leave its process group, so that the agent can
// tell whose they are.
inline constexpr std::string_view kInstanceEnvironmentName = "BELMORIC_PLUGIN_INSTANCE";

// Deadlines and collaborators that production leaves at their defaults and tests replace.
struct PluginRuntimeOptions {
  // How long a stopped plugin may take to exit after its session closed; 0 or less: 10 s.
  std::chrono::nanoseconds plugin_stop_timeout = std::chrono::seconds(10);
  // How long a killed plugin may take to die.
  std::chrono::nanoseconds kill_wait = std::chrono::seconds(5);
  // How long a released instance's gRPC server may take to finish its calls before they are
  // cancelled.
  std::chrono::nanoseconds server_stop_timeout = std::chrono::seconds(3);
  // How long the exit path keeps reading what an exited plugin left on its standard error; a
  // grandchild holding the pipe open cannot hold the reap longer.
  std::chrono::nanoseconds stderr_drain_timeout = std::chrono::seconds(2);
  // Makes the stdio session of each launch.
  PluginSessionFactory session_factory = NewStdioPluginSession;
  plugin_host::RandomSource random_source = plugin_host::SystemRandomBytes;
  plugin_host::PluginGRPCServerOptions service_options;
  // The kill of the stop paths.
  std::function<base::Result<>(ChildProcess*)> terminate_process = terminateProcessTree;
  // How long a closed RPC stream may stay closed before the process is recycled, and how long
  // the recycled process may take to exit before it is killed.
  std::chrono::nanoseconds rpc_stream_grace = std::chrono::seconds(60);
  std::chrono::nanoseconds rpc_recovery_exit_wait = std::chrono::seconds(5);
  // The draw of the restart jitter; empty: the process's random source.
  shared::UniformDraw restart_draw;
  // Replaces the class stop grace of busy workloads when positive.
  std::chrono::nanoseconds workload_stop_grace{0};
  // How often a grace wait checks the plugin's liveness; 0 or less: 250 ms.
  std::chrono::nanoseconds workload_liveness_poll = std::chrono::milliseconds(250);
  // Asks a busy instance to drain; empty: SIGTERM to its process.
  std::function<base::Result<>(PluginInstance&)> graceful_stop_signal;
  // Deadlines of the parallel stop: graceful exits, death after the kill, the release.
  std::chrono::nanoseconds parallel_exit_wait = std::chrono::seconds(2);
  std::chrono::nanoseconds parallel_kill_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds parallel_cleanup_wait = std::chrono::seconds(1);
  // How long a started plugin with dependents may take to announce that it is ready.
  std::chrono::nanoseconds readiness_timeout = std::chrono::seconds(30);
  // How long the sequential "stop_all_ordered" waits for one plugin before it moves on.
  std::chrono::nanoseconds ordered_stop_timeout = std::chrono::seconds(15);
  // On-demand commands: the workers that handle them, how many received commands wait for a
  // worker (and at most how many wait for one start of their plugin), and how long a forwarded
  // command may take.
  std::size_t ondemand_workers = 8;
  std::size_t ondemand_queue_capacity = 64;
  std::chrono::nanoseconds forward_timeout = std::chrono::seconds(10);
  // How often a health snapshot is published besides those that changes cause; 0 or less: only
  // the one at start.
  std::chrono::nanoseconds health_publish_interval = kHealthPublishInterval;
  // The wall clock of host-transition receipts and health snapshots; it outlives the runtime.
  const base::Clock* wall_clock = &base::SystemClock();
};

}  // namespace belmoric::plugin_runtime
