#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/rpc_handler.h"

namespace belmoric::core {

// The in-process bus as every module sees it. Subscriber and pair sockets it hands out belong to
// the caller, who closes them (destroying the last reference closes them too).
class MessageBus {
 public:
  virtual ~MessageBus() = default;

  virtual base::Result<> AddSubscription(const bus::socket::SocketPtr& socket,
                                         const std::vector<std::string>& prefixes) = 0;
  virtual base::Result<> Close() = 0;
  virtual base::Result<bus::socket::SocketPtr> ConnectPair(const std::string& exchange) = 0;
  virtual base::Result<std::string> GetExchangeAddress(const std::string& exchange) = 0;
  virtual RpcReply HandleBusRequest(const std::string& exchange, const std::string& method,
                                    const std::string& source, const Metadata& metadata,
                                    const std::string& payload) = 0;
  virtual base::Result<> Publish(const std::string& exchange, const std::string& topic,
                                 const std::string& source, const Metadata& metadata,
                                 const std::string& payload) = 0;
  virtual base::Result<> RemoveSubscription(const bus::socket::SocketPtr& socket,
                                            const std::vector<std::string>& prefixes) = 0;
  // A time-out of zero or less means the bus's default.
  virtual RpcReply Request(const std::string& exchange, const std::string& method,
                           const std::string& source, const Metadata& metadata,
                           const std::string& payload, std::chrono::nanoseconds timeout) = 0;
  // As Request, without waiting for the reply: `done` gets it, exactly once, on the thread that
  // completes the request (the handler's, the time-out's, or this one when it fails at once), and
  // must not block. A bus that cannot do without waiting calls Request and then `done`.
  virtual void RequestAsync(const std::string& exchange, const std::string& method,
                            const std::string& source, const Metadata& metadata,
                            const std::string& payload, std::chrono::nanoseconds timeout,
                            std::function<void(RpcReply)> done) {
    done(Request(exchange, method, source, metadata, payload, timeout));
  }
  virtual base::Result<> Serve(const std::string& exchange, RpcHandlerFunc handler) = 0;
  // Removes the exchange's reply handler; an exchange that the bus did not declare for itself
  // goes once the requests being handled on it have been answered.
  virtual base::Result<> Unserve(const std::string& exchange) = 0;
  // Every frame when `prefixes` is empty.
  virtual base::Result<bus::socket::SocketPtr> Subscribe(
      const std::string& exchange, const std::vector<std::string>& prefixes) = 0;
};

}  // namespace belmoric::core
