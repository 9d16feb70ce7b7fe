#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/streamutil/wrapper.h"

namespace belmoric::streamutil {

// Joins a stream as `participant_id`: asks the streams controller for the role and the address
// ("connect_participant", 10 s time-out), listens (the stream's creator) or dials (the other
// participant, up to 20 attempts over about 2 s) a pair socket there, and wraps and registers it.
// The steps are recorded at DEBUG on `diagnostic_logger` (given the stream and participant ids
// here); the handle logs to `operator_logger`. The context ends the pauses between dial attempts;
// the controller request has its own time-out. `options.ping_interval` left empty means the 15 s
// default.
//
// Fails, with nothing left open, when a logger or the bus is missing, when the controller refuses
// ("controller rejected connect: <its text>"), when the request fails ("connect_participant
// request failed: <cause>", the cause kept for base::Is), on a reply without role or address, and
// when the socket cannot listen or dial or the role is unknown. A dial that `ctx` ends fails with
// "failed to dial pair socket <address>: <the context's error>", the error kept for base::Is.
base::Result<StreamHandle> EstablishAndRegisterHandle(
    const base::Context& ctx, std::shared_ptr<core::MessageBus> bus,
    const logging::Logger& operator_logger, const logging::Logger& diagnostic_logger,
    const std::string& stream_id, HandleOptions options, const std::string& participant_id);

}  // namespace belmoric::streamutil
