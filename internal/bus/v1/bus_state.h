#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/rpc_handler.h"
#include "internal/logging/logger.h"

namespace belmoric::bus::v1 {

class RepServer;

// Every operation that needs an exchange fails with it once Close has begun.
inline const base::Error ErrBusClosed("bus is closed");

// What the bus and its serving tasks share. Tasks that may run after Close hold it by shared_ptr,
// so nothing they touch is freed under them.
struct BusState {
  BusState(logging::Logger logger, std::chrono::nanoseconds default_timeout)
      : logger(std::move(logger)), defaultTimeout(default_timeout) {
    std::tie(stopCtx, stopCancel) = base::WithCancel(base::Context::Background());
  }

  // The reply handler of an exchange, or nullptr.
  std::shared_ptr<const core::RpcHandlerFunc> HandlerFor(const std::string& exchange) const {
    base::ReaderLock lock(mu);
    auto it = repHandlers.find(exchange);
    return it == repHandlers.end() ? nullptr : it->second;
  }

  const logging::Logger logger;

  mutable base::SharedMutex mu;
  std::unordered_map<std::string, socket::SocketPtr> sockets BELMORIC_GUARDED_BY(mu);
  std::unordered_map<std::string, std::string> addresses BELMORIC_GUARDED_BY(mu);
  std::unordered_map<std::string, std::string> patterns BELMORIC_GUARDED_BY(mu);
  std::unordered_map<std::string, std::shared_ptr<const core::RpcHandlerFunc>> repHandlers
      BELMORIC_GUARDED_BY(mu);
  std::unordered_map<std::string, base::CancelFunc> repListeners BELMORIC_GUARDED_BY(mu);
  // The server of each request/reply exchange, told when the exchange's handler goes.
  std::unordered_map<std::string, std::weak_ptr<RepServer>> repServers BELMORIC_GUARDED_BY(mu);
  // Exchanges that stay while the bus is open, used or not; any other publish/subscribe exchange
  // goes when its last subscriber leaves.
  std::unordered_set<std::string> declared BELMORIC_GUARDED_BY(mu);

  // Set by Close; every serving loop's stop signal derives from it.
  base::Context stopCtx = base::Context::Background();
  base::CancelFunc stopCancel;

  const std::chrono::nanoseconds defaultTimeout;

  std::atomic<std::uint64_t> publishTotal{0};
  std::atomic<std::uint64_t> publishErrors{0};
};

}  // namespace belmoric::bus::v1
