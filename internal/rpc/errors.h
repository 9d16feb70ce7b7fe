#pragma once

#include "internal/base/error.h"

namespace belmoric::rpc {

// Failures of a plugin's send lane and of requests pending for a plugin; callers test them with
// base::Is, also through wraps.
inline const base::Error ErrPluginRPCStreamWedged(
    "plugin rpc stream wedged: send blocked beyond deadline");
inline const base::Error ErrPluginRPCStreamBusy(
    "plugin rpc stream busy: send slot unavailable within deadline");
inline const base::Error ErrPluginGone("plugin gone");

}  // namespace belmoric::rpc
