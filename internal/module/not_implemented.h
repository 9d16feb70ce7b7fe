#pragma once

#include "internal/core/rpc_handler.h"
#include "internal/logging/logger.h"

namespace belmoric::module {

// A handler for a method whose behaviour this build does not have: it refuses every request with
// the process-wide "not implemented" error, after a DEBUG record naming the method and the caller.
core::RpcHandlerFunc NotImplementedHandler(logging::Logger logger);

}  // namespace belmoric::module
