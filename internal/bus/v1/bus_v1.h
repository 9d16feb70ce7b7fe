#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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
// messaging facility, whose pattern is fixed by its first use.
//
// No exchange holds a thread of its own: requests wait on their exchange's socket without one, and
// handlers run on one pool of threads for the whole bus, started as requests come and ending when
// more than a few are idle, so that the threads follow the requests being handled and not the
// number of exchanges anyone has named.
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

  base::Result<ExchangeSocket> getOrCreateSocket(const std::string& name, ExchangePattern pattern);
  // Empty when the exchange does not exist yet.
  base::Result<std::optional<ExchangeSocket>> lookupExistingSocket(const std::string& name,
                                                                   ExchangePattern pattern) const;
  // A request socket that has sent the request, with `timeout` as both its deadlines.
  base::Result<socket::SocketPtr> sendRequest(const std::string& exchange,
                                              const std::string& method, const std::string& source,
                                              const core::Metadata& metadata,
                                              const std::string& payload,
                                              std::chrono::nanoseconds timeout);
  base::Result<socket::SocketPtr> createAndListenSocket(const std::string& address,
                                                        const std::string& description,
                                                        ExchangePattern pattern);
  // Under the write lock, while the exchange is created.
  void startHandlerTask(const std::string& exchange, const socket::SocketPtr& socket)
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

}  // namespace belmoric::bus::v1
