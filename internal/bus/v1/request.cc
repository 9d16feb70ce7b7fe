#include "internal/base/go_duration.h"
#include "internal/base/mutex.h"
#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/frame_buffers.h"
#include "internal/bus/v1/bus_v1.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/core/request_errors.h"

namespace belmoric::bus::v1 {
namespace {

core::RpcReply Failed(base::Error error) {
  return core::RpcReply{{}, {}, std::move(error)};
}

// A reply whose metadata reports a failure: what the requester gets is the metadata and the
// error, no payload.
core::RpcReply FailedReply(core::Metadata metadata, const std::string& text,
                           const std::string& exchange, const std::string& method) {
  core::RpcReply result{{}, std::move(metadata), std::nullopt};
  result.error = base::WrapWithMessage(
      core::RequestErrorFromText(text),
      fmt::format("RPC error from exchange='{}' method='{}': {}", exchange, method, text));
  return result;
}

// The answer to a request for an exchange that does not stand: nothing serves it, as the serving
// side of an exchange without a handler would reply.
core::RpcReply Unserved(const std::string& exchange, const std::string& method) {
  const std::string text = fmt::format("no handler registered for exchange '{}'", exchange);
  return FailedReply({{std::string(kRpcErrorKey), text},
                      {std::string(kRpcErrorSourceKey), std::string(kErrorSourceInternal)}},
                     text, exchange, method);
}

// The reply as the requester sees it, from what its socket received.
core::RpcReply ReplyOf(const BusState& state, base::Result<socket::Message> response,
                       const std::string& exchange, const std::string& method,
                       std::chrono::nanoseconds timeout) {
  if (!response) {
    // The exchange went with its handler while the request waited.
    if (base::Is(response.error(), socket::ErrClosed) && !state.stopCtx.IsDone()) {
      return Unserved(exchange, method);
    }
    if (base::Is(response.error(), socket::ErrRecvTimeout)) {
      return Failed(base::Errorf("request to exchange='{}' method='{}' timed out after {}",
                                 exchange, method, base::DurationString(timeout)));
    }
    return Failed(base::Wrapf(response.error(), "failed to receive response from '{}'", exchange));
  }
  auto reply = DecodeMessage(std::move(*response));
  if (!reply) {
    return Failed(base::Wrapf(reply.error(), "failed to unmarshal response from '{}'", exchange));
  }

  core::RpcReply result{{}, MetadataOf(reply->envelope()), std::nullopt};
  auto error = result.metadata.find(std::string(kRpcErrorKey));
  if (error != result.metadata.end() && !error->second.empty()) {
    const std::string text = error->second;
    return FailedReply(std::move(result.metadata), text, exchange, method);
  }
  result.payload = std::move(*reply).TakePayload();
  return result;
}

}  // namespace

core::RpcReply Bus::Request(const std::string& exchange, const std::string& method,
                            const std::string& source, const core::Metadata& metadata,
                            const std::string& payload, std::chrono::nanoseconds timeout) {
  std::chrono::nanoseconds effective = timeout > timeout.zero() ? timeout : state_->defaultTimeout;
  auto requester = sendRequest(exchange, method, source, metadata, payload, effective);
  if (!requester) return Failed(requester.error());
  if (!*requester) return Unserved(exchange, method);
  return ReplyOf(*state_, saferecv::Recv(***requester), exchange, method, effective);
}

void Bus::RequestAsync(const std::string& exchange, const std::string& method,
                       const std::string& source, const core::Metadata& metadata,
                       const std::string& payload, std::chrono::nanoseconds timeout,
                       std::function<void(core::RpcReply)> done) {
  std::chrono::nanoseconds effective = timeout > timeout.zero() ? timeout : state_->defaultTimeout;
  auto requester = sendRequest(exchange, method, source, metadata, payload, effective);
  if (!requester) {
    done(Failed(requester.error()));
    return;
  }
  if (!*requester) {
    done(Unserved(exchange, method));
    return;
  }
  // The callback holds the socket until the reply, the time-out or a close completes it.
  const socket::SocketPtr& sent = **requester;
  auto waiting = sent->RecvAsync([socket = sent, state = state_, exchange, method, effective,
                                  done](base::Result<socket::Message> got) {
    done(ReplyOf(*state, std::move(got), exchange, method, effective));
  });
  if (!waiting) done(ReplyOf(*state_, base::Fail(waiting.error()), exchange, method, effective));
}

base::Result<std::optional<socket::SocketPtr>> Bus::sendRequest(
    const std::string& exchange, const std::string& method, const std::string& source,
    const core::Metadata& metadata, const std::string& payload, std::chrono::nanoseconds timeout) {
  if (auto valid = validateMethod(method); !valid) return base::Fail(valid.error());

  core::Metadata request_metadata = metadata;
  request_metadata[std::string(kRpcMethodKey)] = method;
  // The payload's one copy: into the request's own buffer, which travels to the handler as it is.
  std::string body = socket::TakeFrameBuffer(payload.size());
  body.append(payload);
  auto request = MarshalEnvelopeMessage(source, request_metadata, std::move(body));
  if (!request) {
    return base::Fail(base::Wrapf(request.error(),
                                  "failed to prepare request for exchange='{}' method='{}'",
                                  exchange, method));
  }

  // One socket per request, closed once the last holder lets go of it on every path.
  socket::SocketPtr requester = socket::NewReqSocket();
  if (auto set = requester->SetOption(socket::kOptionSendDeadline, timeout); !set) {
    return base::Fail(base::Wrap(set.error(), "failed to set send deadline"));
  }
  if (auto set = requester->SetOption(socket::kOptionRecvDeadline, timeout); !set) {
    return base::Fail(base::Wrap(set.error(), "failed to set receive deadline"));
  }

  // Only Serve and Declare make request/reply exchanges: one that does not stand has no handler,
  // and a request for it is answered at once without making it.
  if (state_->stopCtx.IsDone()) {
    return base::Fail(base::Wrap(ErrBusClosed, "failed to access exchange"));
  }
  auto target = lookupExistingSocket(exchange, kPatternReqRep);
  if (!target) return base::Fail(base::Wrap(target.error(), "failed to access exchange"));
  if (!*target) {
    if (auto valid = validateExchangeName(exchange); !valid) {
      return base::Fail(base::Wrap(valid.error(), "failed to access exchange"));
    }
    return std::nullopt;
  }
  // An exchange that went with its handler since it was found is answered as one that never
  // stood.
  auto gone = [&] {
    auto again = lookupExistingSocket(exchange, kPatternReqRep);
    return again && (!*again || (*again)->socket != (*target)->socket);
  };
  if (auto dialed = requester->Dial((*target)->address); !dialed) {
    if (gone()) return std::nullopt;
    return base::Fail(base::Wrapf(dialed.error(), "failed to connect to exchange '{}'", exchange));
  }
  if (auto sent = requester->Send(std::move(*request)); !sent) {
    if (base::Is(sent.error(), socket::ErrClosed) && gone()) return std::nullopt;
    return base::Fail(base::Wrapf(sent.error(), "failed to send request to '{}'", exchange));
  }
  return requester;
}

base::Result<> Bus::Serve(const std::string& exchange, core::RpcHandlerFunc handler) {
  auto target = getOrCreateSocket(exchange, kPatternReqRep);
  if (!target) return base::Fail(target.error());
  auto shared = std::make_shared<const core::RpcHandlerFunc>(std::move(handler));
  base::WriterLock lock(state_->mu);
  auto [slot, inserted] = state_->repHandlers.try_emplace(exchange, shared);
  if (!inserted) {
    state_->logger.Warn("existing reply handler replaced", "reason",
                        "more than one reply handler was registered for the same exchange",
                        "action",
                        "latest handler remains active; remove duplicate handler "
                        "registration",
                        "exchange", exchange);
    slot->second = std::move(shared);
  }
  return {};
}

base::Result<> Bus::Unserve(const std::string& exchange) {
  std::shared_ptr<RepServer> server;
  {
    base::WriterLock lock(state_->mu);
    state_->repHandlers.erase(exchange);
    if (auto found = state_->repServers.find(exchange); found != state_->repServers.end()) {
      server = found->second.lock();
    }
  }
  // Outside the lock: the server takes it to forget the exchange.
  if (server) server->Retire();
  return {};
}

}  // namespace belmoric::bus::v1
