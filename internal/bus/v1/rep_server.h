#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/worker_pool.h"
#include "internal/bus/socket/socket.h"
#include "internal/bus/v1/bus_state.h"

namespace belmoric::bus::v1 {

// At most this many requests of one exchange are handled at once.
inline constexpr std::size_t kMaxInFlightRequests = 100;

// The serving loop of one request/reply exchange: receives each request on a context of its own
// and hands it to a handler task from `slots`, until `stop` is set or the socket closes.
void handleRepSocket(const std::shared_ptr<BusState>& state, const std::string& exchange,
                     const socket::SocketPtr& socket, const base::Context& stop,
                     base::WorkerPool& slots);

}  // namespace belmoric::bus::v1
