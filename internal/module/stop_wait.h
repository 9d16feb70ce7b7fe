#pragma once

#include "internal/base/context.h"
#include "internal/base/signal.h"

namespace belmoric::module {

// Why a module's task stopped waiting.
enum class StopCause { kStopSignal, kContextDone };

// Blocks until the module's stop signal closes or its start context ends. When both have
// happened, the stop signal counts.
StopCause WaitForStop(const base::Signal& stop, const base::Context& ctx);

}  // namespace belmoric::module
