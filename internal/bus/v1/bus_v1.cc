/*
 * Keeps named in-process exchanges and carries publications, subscriptions and pair connections
 * over them. An exchange is created by the first call that needs it, through getOrCreateSocket,
 * which looks under the reader lock and then again under the writer lock; Publish only looks. The
 * socket, address and pattern maps in the shared state are keyed by exchange name and gain and
 * lose a name together under the bus's lock. Close cancels the stop context before it takes that
 * lock, so later callers see the stop even where they still find an exchange. The destructor calls
 * Close and then closes the handler pool.
 */
#include "internal/bus/v1/bus_v1.h"

#include "internal/base/mutex.h"
#include "internal/base/saturating_duration.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/bus/v1/rep_server.h"
#include "internal/core/exchanges.h"

namespace belmoric::bus::v1 {
namespace {

using namespace std::chrono_literals;

// The warning in determineDefaultTimeout spells this value out as a plain 10; change both
// together.
constexpr std::chrono::nanoseconds kFallbackTimeout = 10s;
constexpr std::int64_t kPublisherWriteQueueLength = 512;
constexpr std::chrono::nanoseconds kReplySocketRecvDeadline = 10s;
// Handler threads kept asleep for the next requests; more idle ones end.
constexpr std::size_t kIdleHandlerThreads = 4;

// A positive setting is converted with saturation, so a huge number of seconds cannot overflow the
// nanosecond count. Zero or a negative number, say -3, logs a warning and gives 10 s.
std::chrono::nanoseconds determineDefaultTimeout(const core::AgentConfigInterface& config,
                                                 const logging::Logger& logger) {
  std::int64_t seconds = config.GetRpcDefaultTimeoutSeconds();
  if (seconds > 0) return base::SaturatingSeconds(seconds);
  logger.Warn("communication timeout not configured, using default", "reason",
              "configured rpc timeout is missing or non-positive", "action",
              "safe default applied; configure a positive rpc timeout", "default_timeout_seconds",
              10);
  return kFallbackTimeout;
}

}  // namespace

// Fails only on a null config. The config is read during this call and not kept, so later changes
// to the settings do not reach the bus. A queue size of zero or less is replaced by the socket
// default and is not reported as an error.
base::Result<std::unique_ptr<Bus>> NewBus(const core::AgentConfigInterface* config) {
  if (config == nullptr) return base::Fail(base::Error("agent config cannot be nil for NewBus"));
  logging::Logger logger = logging::NewModuleLogger("agent-core:message-bus");
  std::chrono::nanoseconds timeout = determineDefaultTimeout(*config, logger);
  std::int64_t queue_bytes = config->GetBusSubscriberQueueBytes();
  if (queue_bytes <= 0) queue_bytes = socket::kDefaultRecvQueueBytes;
  auto bus = std::make_unique<Bus>(timeout, logger, ServingLimits{}, queue_bytes);
  logger.Debug("message bus v1 initialized", "transport", "inproc", "default_rpc_timeout", timeout,
               "subscriber_queue_bytes", queue_bytes);
  return bus;
}

// `handler_threads` sizes the one pool here, while `waiting` and `in_flight` are kept in `limits_`
// and applied to each request/reply exchange when it is created.
Bus::Bus(std::chrono::nanoseconds default_timeout, logging::Logger logger, ServingLimits limits,
         std::int64_t subscriber_queue_bytes)
    : state_(std::make_shared<BusState>(std::move(logger), default_timeout)),
      limits_(limits),
      subscriberQueueBytes_(subscriber_queue_bytes),
      // A requester waits for each answer before it sends again: its next request comes soon
      // after a handler ends.
      handlers_(std::make_shared<base::WorkerPool>("bus-handler", limits.handler_threads,
                                                   kIdleHandlerThreads,
                                                   base::WorkerPool::Idle::kPollFirst)) {}

// Close does its work once, so this call does nothing more if the owner has already closed the
// bus.
Bus::~Bus() {
  (void)Close();
  // Serving ends with the sockets; running handlers are waited for.
  handlers_->Close();
}

// Has three outcomes: an empty optional when the name is unknown, an error when it stands with
// another pattern, and otherwise copies of its socket and address. `use` runs with the reader lock
// held, so it must not call anything that takes the bus's lock again.
base::Result<std::optional<Bus::ExchangeSocket>> Bus::lookupExistingSocket(
    const std::string& name, ExchangePattern pattern, const UseUnderLock& use) const {
  base::ReaderLock lock(state_->mu);
  auto found = state_->patterns.find(name);
  if (found == state_->patterns.end()) return std::nullopt;
  if (found->second != pattern) {
    return base::Fail(PatternAlreadyDetermined(pattern, name, found->second));
  }
  auto socket = state_->sockets.find(name);
  auto address = state_->addresses.find(name);
  // The three maps change together under the write lock, so a pattern without its socket or
  // address means that this rule was broken elsewhere.
  if (socket == state_->sockets.end() || address == state_->addresses.end()) {
    return base::Fail(base::Errorf(
        "internal inconsistency: pattern exists for '{}' but socket/address missing", name));
  }
  // The copy outlives the lock but does not keep the exchange open: it may be closed before the
  // caller uses the socket. A caller that cannot accept that does its work in `use`.
  ExchangeSocket existing{socket->second, address->second};
  if (use) use(existing);
  return existing;
}

// The common case, an exchange that already stands, needs only the reader lock. `use` runs exactly
// once when the call succeeds and not at all when it fails, under the reader lock or the writer
// lock depending on where the exchange was found.
base::Result<Bus::ExchangeSocket> Bus::getOrCreateSocket(const std::string& name,
                                                         ExchangePattern pattern,
                                                         const UseUnderLock& use) {
  if (state_->stopCtx.IsDone()) return base::Fail(ErrBusClosed);
  auto existing = lookupExistingSocket(name, pattern, use);
  if (!existing) return base::Fail(existing.error());
  if (*existing) return **existing;

  // Checked only when the exchange is about to be created; a name found in the map passed this
  // test when it was added.
  if (auto valid = validateExchangeName(name); !valid) return base::Fail(valid.error());

  base::WriterLock lock(state_->mu);
  // Close may have run since the first test; an exchange made now would never be closed.
  if (state_->stopCtx.IsDone()) return base::Fail(ErrBusClosed);
  // Another thread may have created the exchange after the reader lock was released and before
  // this one was taken. Without the second look, its socket would be replaced in the maps while
  // still listening.
  if (auto found = state_->patterns.find(name); found != state_->patterns.end()) {
    if (found->second != pattern) {
      return base::Fail(PatternConcurrentlyDetermined(pattern, name, found->second));
    }
    ExchangeSocket concurrent{state_->sockets.at(name), state_->addresses.at(name)};
    if (use) use(concurrent);
    return concurrent;
  }

  std::string address = std::string(kAddressScheme) + name;
  std::string description;
  if (pattern == kPatternPubSub) {
    description = fmt::format("PUB '{}'", name);
  } else if (pattern == kPatternReqRep) {
    description = fmt::format("REP '{}'", name);
  } else if (pattern == kPatternPair) {
    description = fmt::format("PAIR '{}'", name);
  } else {
    return base::Fail(base::Errorf(
        "internal error: invalid required pattern '{}' for exchange '{}'", pattern, name));
  }
  // Nothing is registered until the socket listens, so a failure here leaves the name free for
  // another try, with any pattern.
  auto socket = createAndListenSocket(address, description, pattern);
  if (!socket) return base::Fail(socket.error());
  state_->sockets[name] = *socket;
  state_->addresses[name] = address;
  state_->patterns[name] = std::string(pattern);
  if (pattern == kPatternReqRep) startHandlerTask(name, *socket);
  // The idle handler is in place before `use` can attach the first subscriber, so that
  // subscriber's leaving is not missed.
  if (pattern == kPatternPubSub) forgetWhenIdle(name, *socket);
  ExchangeSocket created{*socket, address};
  if (use) use(created);
  return created;
}

base::Result<> DeclareAgentExchanges(Bus& bus) {
  for (const core::AgentExchange& exchange : core::kAgentExchanges) {
    // Any use other than publish/subscribe is declared as request/reply.
    const ExchangePattern pattern =
        exchange.use == core::ExchangeUse::kPublishSubscribe ? kPatternPubSub : kPatternReqRep;
    // The first failure ends the loop; exchanges declared before it stay declared.
    if (auto declared = bus.Declare(std::string(exchange.name), pattern); !declared) {
      return base::Fail(
          base::Wrapf(declared.error(), "failed to declare exchange '{}'", exchange.name));
    }
  }
  return {};
}

// Also accepts an exchange that already stands with the same pattern, for instance one made by a
// subscriber. Once the name is in `declared`, the idle handler returns early for it. Declaring a
// name twice changes nothing, but another pattern is an error.
base::Result<> Bus::Declare(const std::string& exchange, ExchangePattern pattern) {
  auto target = getOrCreateSocket(exchange, pattern);
  if (!target) return base::Fail(target.error());
  base::WriterLock lock(state_->mu);
  state_->declared.insert(exchange);
  return {};
}

void Bus::forgetWhenIdle(const std::string& exchange, const socket::SocketPtr& socket) {
  // Kept only to be compared with the registered socket, never dereferenced: the name may by then
  // belong to a newer exchange.
  const socket::Socket* listening = socket.get();
  (void)socket->SetIdleHandler([weak = std::weak_ptr<BusState>(state_), exchange, listening] {
    // The handler holds the state weakly, so it does not prolong its life, and it does nothing
    // once the state is gone.
    auto state = weak.lock();
    if (!state) return;
    // Because the handler takes the write lock itself, it must not be run by a thread that already
    // holds the bus's lock.
    base::WriterLock lock(state->mu);
    if (state->stopCtx.IsDone() || state->declared.contains(exchange)) return;
    auto found = state->sockets.find(exchange);
    // Only this very socket, and only while nobody has subscribed again since it was left: a
    // subscriber attaches under the bus's lock.
    if (found == state->sockets.end() || found->second.get() != listening) return;
    // A count that cannot be read is taken as 1, so in doubt the exchange stays.
    if (found->second->Subscribers().value_or(1) != 0) return;
    // Closed under the lock, so that the address is free before the name can be created again.
    (void)found->second->Close();
    state->sockets.erase(found);
    state->addresses.erase(exchange);
    state->patterns.erase(exchange);
  });
}

// Returns a socket that is already listening, or closes it and returns an error. It does not touch
// the maps; registering the socket is left to the caller.
base::Result<socket::SocketPtr> Bus::createAndListenSocket(const std::string& address,
                                                           const std::string& description,
                                                           ExchangePattern pattern) {
  socket::SocketPtr created;
  // Starts as success, so a PAIR socket, which sets no options, passes the test below.
  base::Result<> option;
  if (pattern == kPatternPubSub) {
    created = socket::NewPubSocket();
    option = created->SetOption(socket::kOptionWriteQueueLength, kPublisherWriteQueueLength);
  } else if (pattern == kPatternReqRep) {
    created = socket::NewRepSocket();
    option = created->SetOption(socket::kOptionRecvDeadline, kReplySocketRecvDeadline);
    // Skipped after a failed deadline, so that the first error is the one reported.
    if (option) {
      option = created->SetOption(socket::kOptionBacklogLength,
                                  static_cast<std::int64_t>(limits_.waiting));
    }
  } else {
    created = socket::NewPairSocket();
  }
  if (!option) {
    (void)created->Close();
    return base::Fail(
        base::Wrapf(option.error(), "failed to set option on {} socket", description));
  }
  if (auto listening = created->Listen(address); !listening) {
    (void)created->Close();
    return base::Fail(base::Wrapf(listening.error(), "failed to listen on {} socket at {}",
                                  description, address));
  }
  return created;
}

void Bus::startHandlerTask(const std::string& exchange, const socket::SocketPtr& socket) {
  // The signal is a child of the bus's stop context: it fires when the whole bus stops, or through
  // `cancel` for this exchange alone.
  auto [stop, cancel] = base::WithCancel(state_->stopCtx);
  state_->repListeners[exchange] = cancel;
  // The map holds only a weak pointer, so being listed here does not keep a server alive.
  state_->repServers[exchange] =
      RepServer::Start(state_, exchange, socket, stop, handlers_, limits_.in_flight);
}

// Returns success when the message was sent and also when nobody could receive it. A bad topic, a
// bad exchange name, an exchange of another pattern, a closed bus and a failed send are errors.
base::Result<> Bus::Publish(const std::string& exchange, const std::string& topic,
                            const std::string& source, const core::Metadata& metadata,
                            const std::string& payload) {
  if (auto valid = validateTopic(topic); !valid) return valid;
  auto access_failed = [](base::Error error) {
    return base::Fail(base::Wrap(std::move(error), "failed to access exchange"));
  };
  // Must come before the lookup: Close empties the maps, so on a closed bus the exchange would
  // look merely absent and the publication would be reported as a success.
  if (state_->stopCtx.IsDone()) return access_failed(ErrBusClosed);
  auto target = lookupExistingSocket(exchange, kPatternPubSub);
  if (!target) return access_failed(target.error());
  if (!*target) {
    // No subscriber: the publication reaches nobody, and no exchange is made for it.
    if (auto valid = validateExchangeName(exchange); !valid) return access_failed(valid.error());
    state_->publishTotal.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  auto frame = formatPublishMessage(topic, source, metadata, payload);
  if (!frame) return base::Fail(base::Wrap(frame.error(), "failed to format message"));
  // Counted before the send, so a failed send appears in both counters. A message that could not
  // be formatted appears in neither, and one whose exchange has just gone counts only in the
  // total.
  state_->publishTotal.fetch_add(1, std::memory_order_relaxed);
  auto sent = (*target)->socket->Send(socket::Message(std::move(*frame)));
  // Closed since it was found, with the bus still open: its last subscriber had left, and so
  // the publication reached nobody, as it would have a moment later.
  if (!sent && base::Is(sent.error(), socket::ErrClosed) && !state_->stopCtx.IsDone()) return {};
  if (!sent) {
    // fetch_add returns the value before the addition, so the first failure is logged as 1.
    std::uint64_t errors = state_->publishErrors.fetch_add(1, std::memory_order_relaxed) + 1;
    state_->logger.Error("bus publish failed", "exchange", exchange, "topic", topic,
                         "publish_errors_total", errors, "error", sent.error());
    return base::Fail(base::Wrapf(sent.error(), "failed to publish to exchange '{}'", exchange));
  }
  return {};
}

// Sets up the socket completely before dialing, so that its queue budget and prefixes already
// apply when the first publication arrives. On success the caller gets the dialed socket; on each
// failure path the socket is closed here.
base::Result<socket::SocketPtr> Bus::Subscribe(const std::string& exchange,
                                               const std::vector<std::string>& prefixes) {
  auto closing = [&](std::string_view doing) {
    // Falls back to ErrCanceled when the context gives no error, so that there is always a cause
    // to wrap.
    return base::Fail(base::Wrapf(state_->stopCtx.Err().value_or(base::ErrCanceled),
                                  "bus is closing, cannot {} '{}'", doing, exchange));
  };
  if (state_->stopCtx.IsDone()) return closing("subscribe to");

  socket::SocketPtr subscriber = socket::NewSubSocket();
  auto fail = [&](base::Error error) {
    (void)subscriber->Close();
    return base::Fail(std::move(error));
  };
  if (auto set = subscriber->SetOption(socket::kOptionRecvQueueBytes, subscriberQueueBytes_);
      !set) {
    return fail(base::Wrapf(set.error(), "failed to set the queue budget of SUB socket for '{}'",
                            exchange));
  }
  for (const auto& prefix : prefixes) {
    if (auto set = subscriber->SetOption(socket::kOptionSubscribe, prefix); !set) {
      return fail(base::Wrapf(set.error(),
                              "failed to set subscribe option ('{}') on SUB socket for '{}'",
                              prefix, exchange));
    }
  }
  // An empty list asks for all topics, not for none.
  if (prefixes.empty()) {
    if (auto set = subscriber->SetOption(socket::kOptionSubscribe, std::string()); !set) {
      return fail(base::Wrapf(
          set.error(), "failed to set subscribe option for all topics on SUB socket for '{}'",
          exchange));
    }
  }
  // Dialed under the lock that found or made the exchange: an exchange that its last subscriber
  // is leaving cannot go between the two.
  bool stopped = false;
  // The callback returns nothing, so it reports through these two variables, which are read after
  // the lock is released.
  std::optional<base::Error> dial_error;
  auto target = getOrCreateSocket(exchange, kPatternPubSub, [&](const ExchangeSocket& found) {
    // Close cancels before it waits for the lock, so the exchange may still be found although it
    // is about to be closed. Dialing it then would hand out a subscription that ends at once.
    stopped = state_->stopCtx.IsDone();
    if (stopped) return;
    if (auto dialed = subscriber->Dial(found.address); !dialed) dial_error = dialed.error();
  });
  if (!target) return fail(target.error());
  if (stopped) {
    (void)subscriber->Close();
    return closing("dial");
  }
  if (dial_error) {
    return fail(base::Wrapf(*dial_error, "failed to dial PUB exchange '{}' ({}) from SUB socket",
                            exchange, target->address));
  }
  return subscriber;
}

namespace {

// Sets `option` to each prefix in turn; the first failure ends the change, leaving the earlier
// prefixes changed.
base::Result<> ChangeSubscription(const logging::Logger& logger, const socket::SocketPtr& socket,
                                  const std::vector<std::string>& prefixes, std::string_view option,
                                  std::string_view verb, std::string_view changed) {
  // The other errors come from the socket itself. An empty list of prefixes succeeds and changes
  // nothing.
  if (!socket) return base::Fail(base::Error("subscription socket cannot be nil"));
  for (const auto& prefix : prefixes) {
    if (auto set = socket->SetOption(option, prefix); !set) {
      return base::Fail(
          base::Wrapf(set.error(), "failed to {} subscription for prefix '{}'", verb, prefix));
    }
    logger.Trace(changed, "prefix", prefix);
  }
  return {};
}

}  // namespace

// Works on the socket alone: no exchange is looked up and no bus lock is taken, so the bus does
// not check that the socket is one it handed out.
base::Result<> Bus::AddSubscription(const socket::SocketPtr& socket,
                                    const std::vector<std::string>& prefixes) {
  return ChangeSubscription(state_->logger, socket, prefixes, socket::kOptionSubscribe, "add",
                            "message bus: added subscription to prefix on existing sub socket");
}

base::Result<> Bus::RemoveSubscription(const socket::SocketPtr& socket,
                                       const std::vector<std::string>& prefixes) {
  return ChangeSubscription(state_->logger, socket, prefixes, socket::kOptionUnsubscribe, "remove",
                            "message bus: removed subscription to prefix from existing sub socket");
}

// The exchange's own PAIR socket listens, and the one returned here is the dialing end. Dialing
// needs no lock as it does in Subscribe, because getOrCreateSocket sets no idle handler on a pair
// exchange. If Close comes in between, the failed dial is returned as an error.
base::Result<socket::SocketPtr> Bus::ConnectPair(const std::string& exchange) {
  if (auto valid = validateExchangeName(exchange); !valid) return base::Fail(valid.error());
  auto target = getOrCreateSocket(exchange, kPatternPair);
  if (!target) return base::Fail(base::Wrap(target.error(), "failed to access PAIR exchange"));
  socket::SocketPtr pair = socket::NewPairSocket();
  if (auto dialed = pair->Dial(target->address); !dialed) {
    (void)pair->Close();
    return base::Fail(base::Wrapf(dialed.error(), "failed to dial PAIR exchange '{}' ({})",
                                  exchange, target->address));
  }
  state_->logger.Trace("message bus: new pair socket dialed for exchange", "address",
                       target->address, "exchange", exchange);
  return pair;
}

// Never creates an exchange. A publish/subscribe exchange that nobody declared loses its address
// with its last subscriber, so a name that was found once may fail later.
base::Result<std::string> Bus::GetExchangeAddress(const std::string& exchange) {
  base::ReaderLock lock(state_->mu);
  auto found = state_->addresses.find(exchange);
  if (found == state_->addresses.end()) {
    return base::Fail(base::Errorf("exchange '{}' not found or not yet created", exchange));
  }
  return found->second;
}

// The counters are read one after the other, not as one snapshot. If the total is read as 5 and a
// sixth publication then fails before the second read, the pair is {5, 1}.
std::pair<std::uint64_t, std::uint64_t> Bus::PublishStats() const {
  return {state_->publishTotal.load(std::memory_order_relaxed),
          state_->publishErrors.load(std::memory_order_relaxed)};
}

// Serves no request: it logs a warning and replies with an error whatever the arguments. Source,
// metadata and payload are not looked at.
core::RpcReply Bus::HandleBusRequest(const std::string& exchange, const std::string& method,
                                     const std::string&, const core::Metadata&,
                                     const std::string&) {
  state_->logger.Warn("message bus request reached unsupported direct handler", "reason",
                      "request bypassed the rpc manager handler boundary", "action",
                      "route requests through rpc manager instead of the bus implementation",
                      "exchange", exchange, "method", method);
  return core::RpcReply{
      {},
      {},
      base::Error(
          "HandleBusRequest not implemented directly on bus v1; should be handled by RpcManager")};
}

// Runs with the write lock held, so nothing that a cancel function calls directly may take that
// lock.
void Bus::closeListeners() {
  for (auto& [exchange, cancel] : state_->repListeners)
    cancel();
  state_->repListeners.clear();
}

// A socket that fails to close does not stop the loop, so the others are still closed. Each
// failure is logged but only the last one met is returned: if two of five fail, both are in the
// log and the caller sees one. The maps are emptied in either case.
base::Result<> Bus::closeSockets() {
  base::Result<> result;
  for (auto& [name, socket] : state_->sockets) {
    if (auto closed = socket->Close(); !closed) {
      state_->logger.Error("error closing bus socket", "name", name, "error", closed.error());
      result = closed;
    }
  }
  state_->sockets.clear();
  state_->addresses.clear();
  state_->patterns.clear();
  state_->declared.clear();
  return result;
}

// Only the first call does the work and can return a failure; later calls return success. A call
// made while the first is still running waits for it to finish.
base::Result<> Bus::Close() {
  base::Result<> result;
  std::call_once(stopOnce_, [&] {
    // Cancelled before the lock is taken, so getOrCreateSocket, which tests the stop under the
    // same lock, either sees it and creates nothing or has already registered its socket for
    // closeSockets to find. With the order reversed, a test made before the cancel could let a new
    // exchange slip in after the maps were emptied.
    state_->stopCancel();
    base::WriterLock lock(state_->mu);
    closeListeners();
    result = closeSockets();
    // HandlerFor hands out shared pointers, so a handler that a task has already fetched outlives
    // its removal here.
    state_->repHandlers.clear();
    state_->repServers.clear();
    state_->logger.Debug("message bus shutdown complete");
  });
  return result;
}

}  // namespace belmoric::bus::v1
