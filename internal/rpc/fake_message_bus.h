/*
 * Provides message buses for tests of code that registers reply handlers. One is a pure in-memory
 * table: Serve and Unserve change it, and Dispatch plays the part of the serving loop by calling
 * the stored handler on the test's own thread. The other two wrap an existing bus; the base
 * wrapper passes calls on, and its subclass also notes which exchanges were served, so that it can
 * answer HasReplyHandler. In both classes that answer it, a mutex guards the bookkeeping and is
 * released before a handler or the wrapped bus is called.
 */
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/core/message_bus.h"
#include "internal/core/reply_handler_query.h"

namespace belmoric::rpc::testing {

// The two bus operations the RPC manager uses, with the reply handlers kept in a table the test
// can dispatch requests to as the bus's serving loop would. Every other operation fails.
class FakeMessageBus final : public core::MessageBus, public core::ReplyHandlerQuery {
 public:
  base::Result<> Serve(const std::string& exchange, core::RpcHandlerFunc handler) override {
    base::MutexLock lock(mu_);
    // Counted before the refusal is looked up, so failed attempts count too: one refused call and
    // one accepted call make ServeCalls return 2.
    ++serve_calls_[exchange];
    if (auto refusal = refusals_.find(exchange); refusal != refusals_.end()) {
      // A handler stored by an earlier Serve stays in place when a later one is refused.
      return base::Fail(refusal->second);
    }
    // A second Serve for the same exchange replaces the handler without an error.
    handlers_[exchange] = std::move(handler);
    return {};
  }
  base::Result<> Unserve(const std::string& exchange) override {
    base::MutexLock lock(mu_);
    // Removing an exchange that has no handler succeeds as well.
    handlers_.erase(exchange);
    return {};
  }
  bool HasReplyHandler(const std::string& exchange) const override {
    base::MutexLock lock(mu_);
    return handlers_.contains(exchange);
  }

  // Serve fails for `exchange` with `error` until Accept.
  void Refuse(const std::string& exchange, base::Error error) {
    base::MutexLock lock(mu_);
    // A second refusal for the same exchange replaces the error of the first.
    refusals_.insert_or_assign(exchange, std::move(error));
  }
  void Accept(const std::string& exchange) {
    base::MutexLock lock(mu_);
    // Only later Serve calls are affected; the refused ones are not made up for, so the caller has
    // to try again.
    refusals_.erase(exchange);
  }

  int ServeCalls(const std::string& exchange) const {
    base::MutexLock lock(mu_);
    auto found = serve_calls_.find(exchange);
    // Looking up with find leaves the table unchanged, and an exchange never served counts as 0.
    return found == serve_calls_.end() ? 0 : found->second;
  }

  // What the serving loop does with one request: "__rpc_method" set, the exchange's handler
  // called; an exchange without handler is answered the way the bus answers it.
  core::RpcReply Dispatch(const std::string& exchange, const std::string& method,
                          const std::string& source = "caller", core::Metadata metadata = {},
                          const std::string& payload = "") const {
    // The handler is copied under the lock and called after it is released. It may therefore call
    // Serve or Unserve on this bus without deadlock, and the copy stays valid if another thread
    // removes the entry meanwhile.
    core::RpcHandlerFunc handler;
    {
      base::MutexLock lock(mu_);
      if (auto found = handlers_.find(exchange); found != handlers_.end()) handler = found->second;
    }
    // An empty function stored by Serve ends up here too, although HasReplyHandler says yes for
    // it.
    if (!handler) {
      return {{}, {}, base::Error("no handler registered for exchange '" + exchange + "'")};
    }
    // `metadata` is this call's own copy, so the caller's map is untouched; a "__rpc_method" entry
    // it already had is overwritten by `method`.
    metadata["__rpc_method"] = method;
    return handler(exchange, method, source, metadata, payload);
  }

  base::Result<> AddSubscription(const bus::socket::SocketPtr&,
                                 const std::vector<std::string>&) override {
    return NotUsed();
  }
  base::Result<> Close() override { return NotUsed(); }
  base::Result<bus::socket::SocketPtr> ConnectPair(const std::string&) override {
    return NotUsed();
  }
  base::Result<std::string> GetExchangeAddress(const std::string&) override { return NotUsed(); }
  core::RpcReply HandleBusRequest(const std::string&, const std::string&, const std::string&,
                                  const core::Metadata&, const std::string&) override {
    // A reply carries its failure inside itself, so NotUsed, which makes a failed Result, does not
    // fit here.
    return {{}, {}, base::Error("not used")};
  }
  base::Result<> Publish(const std::string&, const std::string&, const std::string&,
                         const core::Metadata&, const std::string&) override {
    return NotUsed();
  }
  base::Result<> RemoveSubscription(const bus::socket::SocketPtr&,
                                    const std::vector<std::string>&) override {
    return NotUsed();
  }
  core::RpcReply Request(const std::string&, const std::string&, const std::string&,
                         const core::Metadata&, const std::string&,
                         std::chrono::nanoseconds) override {
    return {{}, {}, base::Error("not used")};
  }
  base::Result<bus::socket::SocketPtr> Subscribe(const std::string&,
                                                 const std::vector<std::string>&) override {
    return NotUsed();
  }

 private:
  // The return type converts to a failed base::Result of whatever value type, so one helper serves
  // operations returning nothing, a string or a socket.
  static std::unexpected<base::Error> NotUsed() {
    return base::Fail(base::Error("not used by the rpc manager"));
  }

  // Mutable because const lookups such as HasReplyHandler and Dispatch lock it too.
  mutable base::Mutex mu_;
  std::map<std::string, core::RpcHandlerFunc> handlers_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, base::Error> refusals_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, int> serve_calls_ BELMORIC_GUARDED_BY(mu_);
};

// Passes every operation to another bus; on its own it cannot say which exchanges have handlers.
class ForwardingBus : public core::MessageBus {
 public:
  // `inner` must not be null: each operation goes through it without a check. The shared pointer
  // keeps the wrapped bus alive as long as this one.
  explicit ForwardingBus(std::shared_ptr<core::MessageBus> inner) : inner_(std::move(inner)) {}

  base::Result<> AddSubscription(const bus::socket::SocketPtr& socket,
                                 const std::vector<std::string>& prefixes) override {
    return inner_->AddSubscription(socket, prefixes);
  }
  base::Result<> Close() override { return inner_->Close(); }
  base::Result<bus::socket::SocketPtr> ConnectPair(const std::string& exchange) override {
    return inner_->ConnectPair(exchange);
  }
  base::Result<std::string> GetExchangeAddress(const std::string& exchange) override {
    return inner_->GetExchangeAddress(exchange);
  }
  core::RpcReply HandleBusRequest(const std::string& exchange, const std::string& method,
                                  const std::string& source, const core::Metadata& metadata,
                                  const std::string& payload) override {
    return inner_->HandleBusRequest(exchange, method, source, metadata, payload);
  }
  base::Result<> Publish(const std::string& exchange, const std::string& topic,
                         const std::string& source, const core::Metadata& metadata,
                         const std::string& payload) override {
    return inner_->Publish(exchange, topic, source, metadata, payload);
  }
  base::Result<> RemoveSubscription(const bus::socket::SocketPtr& socket,
                                    const std::vector<std::string>& prefixes) override {
    return inner_->RemoveSubscription(socket, prefixes);
  }
  core::RpcReply Request(const std::string& exchange, const std::string& method,
                         const std::string& source, const core::Metadata& metadata,
                         const std::string& payload, std::chrono::nanoseconds timeout) override {
    return inner_->Request(exchange, method, source, metadata, payload, timeout);
  }
  base::Result<> Serve(const std::string& exchange, core::RpcHandlerFunc handler) override {
    return inner_->Serve(exchange, std::move(handler));
  }
  base::Result<> Unserve(const std::string& exchange) override { return inner_->Unserve(exchange); }
  base::Result<bus::socket::SocketPtr> Subscribe(
      const std::string& exchange, const std::vector<std::string>& prefixes) override {
    return inner_->Subscribe(exchange, prefixes);
  }

 private:
  std::shared_ptr<core::MessageBus> inner_;
};

// A real bus that also answers which exchanges have a reply handler, from the Serve calls that
// went through it.
class ServeTrackingBus final : public ForwardingBus, public core::ReplyHandlerQuery {
 public:
  using ForwardingBus::ForwardingBus;

  base::Result<> Serve(const std::string& exchange, core::RpcHandlerFunc handler) override {
    // The wrapped bus is asked first and the exchange noted only if it agreed, so a failed Serve
    // adds nothing to the set. The lock is not held during the call, which leaves a short time in
    // which the handler is in place but HasReplyHandler still says no.
    auto served = ForwardingBus::Serve(exchange, std::move(handler));
    if (served) {
      base::MutexLock lock(mu_);
      served_.insert(exchange);
    }
    return served;
  }
  base::Result<> Unserve(const std::string& exchange) override {
    {
      // Here the order is reversed: the exchange leaves the set before the wrapped bus is asked to
      // drop the handler, so HasReplyHandler stops naming it before it goes.
      base::MutexLock lock(mu_);
      served_.erase(exchange);
    }
    return ForwardingBus::Unserve(exchange);
  }
  bool HasReplyHandler(const std::string& exchange) const override {
    base::MutexLock lock(mu_);
    // Handlers registered directly on the wrapped bus, past this object, are not known here.
    return served_.contains(exchange);
  }

 private:
  mutable base::Mutex mu_;
  std::set<std::string> served_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::rpc::testing
