#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/thread_annotations.h"
#include "internal/base/worker_pool.h"
#include "internal/bus/v1/bus_state.h"
#include "internal/bus/v1/exchange.h"
#include "internal/bus/v1/rep_server.h"
#include "internal/core/agent_config_interface.h"
#include "internal/core/message_bus.h"
#include "internal/core/reply_handler_query.h"

namespace belmoric::bus::v1 {

// The agent's one message bus: named exchanges, each one listening socket of the in-process
// messaging facility, whose pattern is fixed by the use that made it.
//
// No exchange holds a thread of its own: requests wait on their exchange's socket without one, and
// handlers run on one pool of threads for the whole bus, started as requests come and ending when
// more than a few are idle, so that the threads follow the requests being handled and not the
// number of exchanges anyone has named.
//
// An exchange lasts while something uses it. The agent's own exchanges (Declare) stay until
// Close; a publish/subscribe exchange that no one declared goes when its last subscriber leaves,
// and a request/reply one when its handler goes (Unserve) and the requests it was handling have
// been answered, its pattern with it. A publication or a request where no exchange stands
// creates none: it reaches nobody, or is answered that nothing serves the exchange. So names that
// plugins make up by the thousand cost nothing once they are left.
//
// Close returns once serving has ended (closing an exchange's socket ends its serving at once and
// never waits for a handler), so that no task of the bus outlives the program's shutdown while
// others still hold the bus. Close does not wait for running handlers: they are owned here and
// joined when the bus is destroyed, which must therefore not happen on one of the bus's own handler
// threads.
class Bus final : public core::MessageBus, public core::ReplyHandlerQuery {
 public:
  // Use NewBus.
  // `subscriber_queue_bytes`: what each subscriber socket's queue holds at most.
  Bus(std::chrono::nanoseconds default_timeout, logging::Logger logger, ServingLimits limits = {},
      std::int64_t subscriber_queue_bytes = socket::kDefaultRecvQueueBytes);
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Creates the exchange with `pattern` for as long as the bus is open.
  base::Result<> Declare(const std::string& exchange, ExchangePattern pattern);

  base::Result<> AddSubscription(const socket::SocketPtr& socket,
                                 const std::vector<std::string>& prefixes) override;
  base::Result<> Close() override;
  base::Result<socket::SocketPtr> ConnectPair(const std::string& exchange) override;
  base::Result<std::string> GetExchangeAddress(const std::string& exchange) override;
  core::RpcReply HandleBusRequest(const std::string& exchange, const std::string& method,
                                  const std::string& source, const core::Metadata& metadata,
                                  const std::string& payload) override;
  base::Result<> Publish(const std::string& exchange, const std::string& topic,
                         const std::string& source, const core::Metadata& metadata,
                         const std::string& payload) override;
  base::Result<> RemoveSubscription(const socket::SocketPtr& socket,
                                    const std::vector<std::string>& prefixes) override;
  core::RpcReply Request(const std::string& exchange, const std::string& method,
                         const std::string& source, const core::Metadata& metadata,
                         const std::string& payload, std::chrono::nanoseconds timeout) override;
  void RequestAsync(const std::string& exchange, const std::string& method,
                    const std::string& source, const core::Metadata& metadata,
                    const std::string& payload, std::chrono::nanoseconds timeout,
                    std::function<void(core::RpcReply)> done) override;
  base::Result<> Serve(const std::string& exchange, core::RpcHandlerFunc handler) override;
  base::Result<> Unserve(const std::string& exchange) override;
  base::Result<socket::SocketPtr> Subscribe(const std::string& exchange,
                                            const std::vector<std::string>& prefixes) override;

  // Lets the RPC manager keep plugins off exchanges that a module serves itself.
  bool HasReplyHandler(const std::string& exchange) const override {
    return state_->HandlerFor(exchange) != nullptr;
  }

  // Publications handed to listening sockets, and those of them that failed.
  std::pair<std::uint64_t, std::uint64_t> PublishStats() const;

  std::chrono::nanoseconds DefaultTimeout() const { return state_->defaultTimeout; }

 private:
  struct ExchangeSocket {
    socket::SocketPtr socket;
    std::string address;
  };

  // Runs on the exchange while the lock that found or created it is held, so that the exchange
  // cannot go in between: what attaches itself there does so under it.
  using UseUnderLock = std::function<void(const ExchangeSocket&)>;

  base::Result<ExchangeSocket> getOrCreateSocket(const std::string& name, ExchangePattern pattern,
                                                 const UseUnderLock& use = {});
  // Empty when the exchange does not exist yet.
  base::Result<std::optional<ExchangeSocket>> lookupExistingSocket(
      const std::string& name, ExchangePattern pattern, const UseUnderLock& use = {}) const;
  // A request socket that has sent the request, with `timeout` as both its deadlines; empty when
  // no exchange of that name stands, so that nothing serves it.
  base::Result<std::optional<socket::SocketPtr>> sendRequest(
      const std::string& exchange, const std::string& method, const std::string& source,
      const core::Metadata& metadata, const std::string& payload, std::chrono::nanoseconds timeout);
  base::Result<socket::SocketPtr> createAndListenSocket(const std::string& address,
                                                        const std::string& description,
                                                        ExchangePattern pattern);
  // Under the write lock, while the exchange is created.
  void startHandlerTask(const std::string& exchange, const socket::SocketPtr& socket)
      BELMORIC_REQUIRES(state_->mu);
  // Under the write lock, while a publish/subscribe exchange is created: it goes once it is left
  // without subscribers, unless it is declared by then.
  void forgetWhenIdle(const std::string& exchange, const socket::SocketPtr& socket)
      BELMORIC_REQUIRES(state_->mu);
  void closeListeners() BELMORIC_REQUIRES(state_->mu);
  base::Result<> closeSockets() BELMORIC_REQUIRES(state_->mu);

  const std::shared_ptr<BusState> state_;
  const ServingLimits limits_;
  const std::int64_t subscriberQueueBytes_;
  std::once_flag stopOnce_;

  // Runs the handlers of every exchange.
  const std::shared_ptr<base::WorkerPool> handlers_;
};

// The bus, with the default request time-out taken from the agent settings.
base::Result<std::unique_ptr<Bus>> NewBus(const core::AgentConfigInterface* config);

// Declares the exchanges of the agent and its modules (core::kAgentExchanges) with their
// patterns, as the agent does before anything else uses its bus. Their names are the program's
// own: one bus of a process declares them.
base::Result<> DeclareAgentExchanges(Bus& bus);

}  // namespace belmoric::bus::v1
