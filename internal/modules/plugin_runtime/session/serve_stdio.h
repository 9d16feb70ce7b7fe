#pragma once

#include <grpcpp/grpcpp.h>

#include "internal/base/result.h"
#include "internal/modules/plugin_runtime/session/host_session.h"
#include "internal/modules/plugin_runtime/session/stream_budget.h"

namespace belmoric::plugin_runtime {

// The serve task's accept loop: every stream the plugin opens on `session` becomes one connection
// of `server` (built without a listening port), carried over a local socket, until the session
// ends. Blocks the calling task for as long.
//
// Returns no error when the agent ended the session (Close or ForceClose, as the stop paths do):
// the expected end of serving. A session that ended by itself (the plugin's output ended, a
// keep-alive went unanswered, a protocol error, a write that did not finish) is a serving error,
// returned so that a plugin dying before `Register` fails its launch at once; it carries the
// session's error (base::Is finds the yamux identity).
//
// Each served stream holds a socket pair (the bytes of all of them move on the one thread of the
// session's bridges), so streams are served only while their descriptors stay within
// `budget`: a stream beyond them, like one that cannot be bridged (no descriptors left), is
// reset and serving goes on; the budget's `refused` hears of each stream reset at a limit. The
// bridges are stopped before it returns, so the server's connections see their end. `session` and
// `server` must outlive the call; the stop paths end it by closing the session, before they shut
// the server down.
base::Result<> ServeStdio(HostSession& session, grpc::Server& server,
                          const StreamBudget& budget = {});

}  // namespace belmoric::plugin_runtime
