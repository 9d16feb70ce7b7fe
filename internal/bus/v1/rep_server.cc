#include "internal/bus/v1/rep_server.h"

#include "internal/bus/saferecv/panic.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/v1/envelope/envelope.h"

namespace belmoric::bus::v1 {
namespace {

// What a handler produced, with the origin a failure is reported under ("" for none).
struct HandlerOutcome {
  core::RpcReply reply;
  std::string origin;
};

// Serves one request on its own context; runs on a handler slot.
class RepRequest {
 public:
  RepRequest(std::shared_ptr<BusState> state, std::string exchange,
             socket::SocketContextPtr context)
      : state_(std::move(state)), exchange_(std::move(exchange)), context_(std::move(context)) {}

  // The reply when no handler thread is free.
  void refuseBusy() {
    sendRepErrorResponse("too many requests in progress on the bus",
                         std::string(kErrorSourceInternal));
    (void)context_->Close();
  }

  void processRepRequest(const socket::Message& request) {
    try {
      auto envelope = DecodeMessage(request);
      if (!envelope) {
        sendRepErrorResponse("Invalid request format: failed to unmarshal message envelope: " +
                                 envelope.error().Message(),
                             "");
      } else {
        prepareAndSendRepResponse(executeRepHandler(*envelope));
      }
    } catch (...) {
      std::string panic = saferecv::PanicText(std::current_exception());
      state_->logger.Error("recovered from panic in rep handler", "exchange", exchange_, "panic",
                           panic, "stack", saferecv::StackTrace());
      sendRepErrorResponse("internal error: handler panicked: " + panic,
                           std::string(kErrorSourceHandler));
    }
    (void)context_->Close();
  }

 private:
  HandlerOutcome executeRepHandler(const DecodedEnvelope& request) {
    const Envelope& envelope = request.envelope();
    auto handler = state_->HandlerFor(exchange_);
    if (!handler) {
      return {{{}, {}, base::Errorf("no handler registered for exchange '{}'", exchange_)},
              std::string(kErrorSourceInternal)};
    }
    auto method = envelope.metadata().find(std::string(kRpcMethodKey));
    if (method == envelope.metadata().end() || method->second.empty()) {
      return {{{},
               {},
               base::Errorf("missing method topic key '{}' in request metadata", kRpcMethodKey)},
              ""};
    }
    state_->logger.Trace("executing handler for exchange", "exchange", exchange_, "method",
                         method->second);
    HandlerOutcome outcome{(*handler)(exchange_, method->second, envelope.source(),
                                      MetadataOf(envelope), request.payload()),
                           ""};
    if (outcome.reply.error) {
      auto own = outcome.reply.metadata.find(std::string(kRpcErrorSourceKey));
      bool named = own != outcome.reply.metadata.end() && !own->second.empty();
      outcome.origin = named ? own->second : std::string(kErrorSourceHandler);
    }
    return outcome;
  }

  void prepareAndSendRepResponse(HandlerOutcome outcome) {
    core::RpcReply& reply = outcome.reply;
    if (reply.error) {
      reply.metadata[std::string(kRpcErrorKey)] = reply.error->Message();
      if (!outcome.origin.empty()) reply.metadata[std::string(kRpcErrorSourceKey)] = outcome.origin;
    }
    auto response = MarshalEnvelopeMessage(kReplySource, reply.metadata, std::move(reply.payload));
    if (!response) {
      state_->logger.Error("failed to encode response", "exchange", exchange_, "error",
                           response.error());
      sendRepErrorResponse("internal server error: failed to marshal response envelope", "");
      return;
    }
    if (auto sent = context_->Send(std::move(*response)); !sent && !IsDropSilently(sent.error())) {
      state_->logger.Error("failed to send response", "exchange", exchange_, "error", sent.error());
    }
  }

  // An envelope with nothing but the error keys: no source, no time, no payload.
  void sendRepErrorResponse(const std::string& text, const std::string& origin) {
    core::Metadata metadata{{std::string(kRpcErrorKey), text}};
    if (!origin.empty()) metadata.emplace(kRpcErrorSourceKey, origin);
    auto bytes = EncodeEnvelope("", 0, metadata, "");
    if (!bytes) {
      state_->logger.Error("failed to encode error response", "exchange", exchange_, "error",
                           bytes.error());
      return;
    }
    if (auto sent = context_->Send(socket::Message(std::move(*bytes)));
        !sent && !IsDropSilently(sent.error())) {
      state_->logger.Error("failed to send error response", "error_msg", text, "exchange",
                           exchange_, "error", sent.error());
    }
  }

  // The requester or the exchange has gone: the reply is simply dropped.
  static bool IsDropSilently(const base::Error& error) {
    return base::Is(error, socket::ErrSendTimeout) || base::Is(error, socket::ErrClosed);
  }

  const std::shared_ptr<BusState> state_;
  const std::string exchange_;
  const socket::SocketContextPtr context_;
};

// A request that a handler thread takes over from the server whose handler it just ran.
struct TakenOver {
  const RepServer* server;
  socket::SocketContextPtr context;
  socket::Message request;
};

// Set while a handler thread ends a handler, so that the request this lets in runs on the same
// thread: that thread is about to be free, and handing the request to another one would count it
// as busy.
thread_local TakenOver* takeOver = nullptr;

}  // namespace

std::shared_ptr<RepServer> RepServer::Start(std::shared_ptr<BusState> state, std::string exchange,
                                            socket::SocketPtr socket, base::Context stop,
                                            std::shared_ptr<base::WorkerPool> handlers,
                                            std::size_t in_flight) {
  auto server =
      std::make_shared<RepServer>(std::move(state), std::move(exchange), std::move(socket),
                                  std::move(stop), std::move(handlers), in_flight);
  // The waiting context holds the server; the bus keeps only a weak reference.
  server->Arm();
  return server;
}

RepServer::RepServer(std::shared_ptr<BusState> state, std::string exchange,
                     socket::SocketPtr socket, base::Context stop,
                     std::shared_ptr<base::WorkerPool> handlers, std::size_t in_flight)
    : state_(std::move(state)),
      exchange_(std::move(exchange)),
      socket_(std::move(socket)),
      stop_(std::move(stop)),
      handlers_(std::move(handlers)),
      max_in_flight_(in_flight == 0 ? 1 : in_flight) {}

void RepServer::Arm() {
  {
    base::MutexLock lock(mu_);
    if (ended_ || armed_ || in_flight_ >= max_in_flight_) return;
    armed_ = true;
  }
  auto context = socket_->OpenContext();
  if (!context) {
    Ended();
    return;
  }
  // A request already waiting completes the receive at once, on this thread.
  auto waiting = (*context)->RecvAsync(
      [self = shared_from_this(), context = *context](base::Result<socket::Message> request) {
        self->OnRequest(context, std::move(request));
      });
  if (!waiting) Ended();
}

void RepServer::OnRequest(const socket::SocketContextPtr& context,
                          base::Result<socket::Message> request) {
  if (!request) {
    Ended();
    return;
  }
  {
    base::MutexLock lock(mu_);
    armed_ = false;
    ++in_flight_;
  }
  if (stop_.IsDone()) {
    (void)context->Close();
    HandlerEnded();
    return;
  }
  if (takeOver && takeOver->server == this && !takeOver->context) {
    takeOver->context = context;
    takeOver->request = std::move(*request);
    Arm();
    return;
  }
  Arm();
  bool started = handlers_->TrySubmit(
      [self = shared_from_this(), context, request = std::move(*request)]() mutable {
        self->Handle(std::move(context), std::move(request));
      });
  if (!started) {
    // Every handler thread of the bus is busy: the requester learns it now rather than at its
    // deadline.
    RepRequest(state_, exchange_, context).refuseBusy();
    HandlerEnded();
  }
}

void RepServer::Handle(socket::SocketContextPtr context, socket::Message request) {
  for (;;) {
    RepRequest(state_, exchange_, std::move(context)).processRepRequest(request);
    TakenOver next{this, nullptr, {}};
    TakenOver* outer = std::exchange(takeOver, &next);
    HandlerEnded();
    takeOver = outer;
    if (!next.context) return;
    context = std::move(next.context);
    request = std::move(next.request);
  }
}

void RepServer::HandlerEnded() {
  bool retire = false;
  {
    base::MutexLock lock(mu_);
    --in_flight_;
    retire = retiring_ && in_flight_ == 0;
  }
  if (retire) ForgetUnlessKept();
  Arm();
}

void RepServer::Retire() {
  {
    base::MutexLock lock(mu_);
    if (ended_) return;
    retiring_ = true;
    // The last handler to end answers its request first, then forgets the exchange.
    if (in_flight_ != 0) return;
  }
  ForgetUnlessKept();
}

void RepServer::ForgetUnlessKept() {
  base::WriterLock lock(state_->mu);
  auto found = state_->sockets.find(exchange_);
  const bool still_ours = found != state_->sockets.end() && found->second.get() == socket_.get();
  if (!still_ours || state_->stopCtx.IsDone()) return;
  if (state_->declared.contains(exchange_) || state_->repHandlers.contains(exchange_)) {
    // Served again since: it stays. Cleared under the bus's lock, so that a handler's going
    // after this sets it again.
    base::MutexLock own(mu_);
    retiring_ = false;
    return;
  }
  if (auto listener = state_->repListeners.find(exchange_);
      listener != state_->repListeners.end()) {
    listener->second();
    state_->repListeners.erase(listener);
  }
  // Closed under the lock, so that the address is free before the name can be created again. A
  // requester still waiting is answered at once, that nothing serves the exchange: a waiting
  // RequestAsync's callback runs here, under the lock (only Serve makes such an exchange, and the
  // agent's own asynchronous requesters ask declared ones, which never go).
  (void)socket_->Close();
  state_->sockets.erase(found);
  state_->addresses.erase(exchange_);
  state_->patterns.erase(exchange_);
  state_->repServers.erase(exchange_);
}

void RepServer::Ended() {
  {
    base::MutexLock lock(mu_);
    armed_ = false;
    if (std::exchange(ended_, true)) return;
  }
  if (!stop_.IsDone()) {
    state_->logger.Debug("rep socket closed during shutdown", "exchange", exchange_);
  }
  state_->logger.Trace("message bus: rep socket handler stopping due to context done", "exchange",
                       exchange_);
}

}  // namespace belmoric::bus::v1
