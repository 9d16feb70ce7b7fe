#include "internal/bus/v1/rep_server.h"

#include "internal/bus/saferecv/panic.h"
#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/v1/envelope/envelope.h"

namespace belmoric::bus::v1 {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kLoopErrorPause{1};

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

  void processRepRequest(const socket::Message& request) {
    try {
      auto envelope = unmarshalEnvelope(request.view());
      if (!envelope) {
        sendRepErrorResponse("Invalid request format: " + envelope.error().Message(), "");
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
  HandlerOutcome executeRepHandler(const Envelope& envelope) {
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
                                      MetadataOf(envelope), envelope.payload()),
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
    auto response = MarshalNewEnvelope(kReplySource, reply.metadata, reply.payload);
    if (!response) {
      state_->logger.Error("failed to encode response", "exchange", exchange_, "error",
                           response.error());
      sendRepErrorResponse("internal server error: failed to marshal response envelope", "");
      return;
    }
    if (auto sent = context_->Send(socket::Message(std::move(*response)));
        !sent && !IsDropSilently(sent.error())) {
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

base::Result<socket::Message> receiveMessageWithContext(socket::SocketContext& context) {
  auto message = saferecv::RecvContext(context);
  if (message) return message;
  const base::Error& cause = message.error();
  if (base::Is(cause, socket::ErrRecvTimeout)) {
    return base::Fail(base::Wrap(cause, "receive timeout"));
  }
  if (base::Is(cause, socket::ErrClosed)) return base::Fail(base::Wrap(cause, "socket closed"));
  return base::Fail(base::Wrap(cause, "unexpected error receiving message"));
}

base::Result<> processNextRepRequest(const std::shared_ptr<BusState>& state,
                                     const std::string& exchange, socket::Socket& socket,
                                     const base::Context& stop, base::WorkerPool& slots) {
  auto context = socket.OpenContext();
  if (!context) {
    return base::Fail(base::Wrap(context.error(), "failed to open context on REP socket"));
  }
  auto request = receiveMessageWithContext(**context);
  if (!request) {
    (void)(*context)->Close();
    return base::Fail(base::Wrap(request.error(), "failed to receive message"));
  }
  auto task = std::make_shared<RepRequest>(state, exchange, *context);
  bool started = slots.Submit(
      [task, request = std::move(*request)] { task->processRepRequest(request); }, &stop.Done());
  // Stopped while every slot was busy: the request goes unanswered and its requester times out.
  if (!started) (void)(*context)->Close();
  return {};
}

}  // namespace

void handleRepSocket(const std::shared_ptr<BusState>& state, const std::string& exchange,
                     const socket::SocketPtr& socket, const base::Context& stop,
                     base::WorkerPool& slots) {
  while (!stop.IsDone()) {
    auto served = processNextRepRequest(state, exchange, *socket, stop, slots);
    if (served) continue;
    const base::Error& error = served.error();
    if (base::Is(error, base::ErrCanceled) || base::Is(error, socket::ErrClosed)) {
      // The listening socket never opens again: end here rather than spin on it.
      if (!stop.IsDone()) {
        state->logger.Debug("rep socket closed during shutdown", "exchange", exchange);
      }
      break;
    }
    state->logger.Error("error processing rep request", "exchange", exchange, "error", error);
    stop.Done().WaitFor(kLoopErrorPause);
  }
  state->logger.Trace("message bus: rep socket handler stopping due to context done", "exchange",
                      exchange);
}

}  // namespace belmoric::bus::v1
