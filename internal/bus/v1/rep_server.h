#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/worker_pool.h"
#include "internal/bus/socket/socket.h"
#include "internal/bus/v1/bus_state.h"

namespace belmoric::bus::v1 {

// At most this many requests of one exchange are handled at once.
inline constexpr std::size_t kMaxInFlightRequests = 100;
// Requests of one exchange that wait for a free handler slot; beyond them a request fails at once.
inline constexpr std::size_t kMaxWaitingRequests = 1024;
// Handlers of all exchanges running at once; a request beyond them is refused at once. Above one
// exchange's limit, so that one saturated exchange leaves room for the others.
inline constexpr std::size_t kMaxHandlerThreads = 256;

// How much of the process request serving may take: per exchange, and for the whole bus.
struct ServingLimits {
  std::size_t in_flight = kMaxInFlightRequests;
  std::size_t waiting = kMaxWaitingRequests;
  std::size_t handler_threads = kMaxHandlerThreads;
};

// Serves one request/reply exchange without a thread of its own: a context waits on the listening
// socket without a thread, and each request it receives runs on a thread of the bus's shared
// handler pool. While fewer than `in_flight` requests are being handled, a new context waits as
// soon as the last one received; at the limit, further requests wait at the listening socket
// (up to its backlog) until a handler returns. Serving ends when the socket closes or `stop` is
// set; a request received after the stop is dropped unanswered and its requester times out.
class RepServer final : public std::enable_shared_from_this<RepServer> {
 public:
  static std::shared_ptr<RepServer> Start(std::shared_ptr<BusState> state, std::string exchange,
                                          socket::SocketPtr socket, base::Context stop,
                                          std::shared_ptr<base::WorkerPool> handlers,
                                          std::size_t in_flight);

  // Use Start.
  RepServer(std::shared_ptr<BusState> state, std::string exchange, socket::SocketPtr socket,
            base::Context stop, std::shared_ptr<base::WorkerPool> handlers, std::size_t in_flight);

  // The exchange's handler has gone: once the requests being handled have been answered, the
  // exchange goes with its socket, unless it is declared or has a handler again by then. A request
  // that comes in between is answered that nothing serves the exchange.
  void Retire();

 private:
  // Lets a context wait for the next request, unless one waits already or the limit is reached.
  void Arm();
  void OnRequest(const socket::SocketContextPtr& context, base::Result<socket::Message> request);
  // On a handler thread: handles the request, then whatever its ending lets in.
  void Handle(socket::SocketContextPtr context, socket::Message request);
  void HandlerEnded();
  // Serving is over: the socket closed.
  void Ended();
  // Under the bus's lock: closes the socket and forgets the exchange when it is still this
  // server's and nothing keeps it.
  void ForgetUnlessKept();

  const std::shared_ptr<BusState> state_;
  const std::string exchange_;
  const socket::SocketPtr socket_;
  const base::Context stop_;
  const std::shared_ptr<base::WorkerPool> handlers_;
  const std::size_t max_in_flight_;

  base::Mutex mu_;
  std::size_t in_flight_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool armed_ BELMORIC_GUARDED_BY(mu_) = false;
  bool ended_ BELMORIC_GUARDED_BY(mu_) = false;
  bool retiring_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::bus::v1
