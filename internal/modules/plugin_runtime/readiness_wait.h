#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/bus/socket/socket.h"
#include "internal/modules/plugin_runtime/runtime_env.h"

// The wait of the ordered start and the on-demand dispatch for a started plugin to announce that
// it is ready.
namespace belmoric::plugin_runtime {

// The instance announced that it failed to start: the one failure of a readiness wait that is
// the plugin's own, not the wait's.
inline const base::Error ErrPluginStartFailed("plugin failed to start");

// Waits for the ready or start-failure event of `instance_id` on `socket`, subscribed to the
// event exchange before the launch, up to the readiness timeout, the module's stop or the close of
// `cancelled` (the start or the sequence it belongs to has been given up); only events that the
// instance itself published count. A ready payload's topic interests are logged.
base::Result<> waitForPluginReadyOnSocket(const RuntimeEnv& env, const std::string& instance_id,
                                          bus::socket::Socket& socket,
                                          const base::Signal* cancelled = nullptr);

// Closes `socket` on a task of the runtime, so that the caller never waits for the close.
void closeSocketNonBlocking(RuntimeEnv& env, bus::socket::SocketPtr socket);

}  // namespace belmoric::plugin_runtime
