#include <algorithm>

#include "internal/base/go_duration.h"
#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/frame_buffers.h"
#include "internal/bus/v1/bus_v1.h"
#include "internal/bus/v1/envelope/envelope.h"

namespace belmoric::bus::v1 {
namespace {

using namespace std::chrono_literals;

core::RpcReply Failed(base::Error error) {
  return core::RpcReply{{}, {}, std::move(error)};
}

// The function that SendRequest returns when the request could not be sent.
std::function<core::RpcReply()> FailedNow(base::Error error) {
  return [reply = Failed(std::move(error))] { return reply; };
}

// Waits for the reply to the request `requester` has sent, until `deadline`.
core::RpcReply AwaitReply(socket::Socket& requester, const std::string& exchange,
                          const std::string& method, std::chrono::nanoseconds timeout,
                          base::MonoClock::time_point deadline) {
  // The time-out counts from the send; a wait that starts later has only what is left of it.
  const auto left = std::max<std::chrono::nanoseconds>(deadline - base::Monotonic().Now(), 1ns);
  if (auto set = requester.SetOption(socket::kOptionRecvDeadline, left); !set) {
    return Failed(base::Wrap(set.error(), "failed to set receive deadline"));
  }
  auto response = saferecv::Recv(requester);
  if (!response) {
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
    result.error = base::Errorf("RPC error from exchange='{}' method='{}': {}", exchange, method,
                                error->second);
    return result;
  }
  result.payload = std::move(*reply).TakePayload();
  return result;
}

}  // namespace

core::RpcReply Bus::Request(const std::string& exchange, const std::string& method,
                            const std::string& source, const core::Metadata& metadata,
                            const std::string& payload, std::chrono::nanoseconds timeout) {
  return SendRequest(exchange, method, source, metadata, payload, timeout)();
}

std::function<core::RpcReply()> Bus::SendRequest(
    const std::string& exchange, const std::string& method, const std::string& source,
    const core::Metadata& metadata, const std::string& payload, std::chrono::nanoseconds timeout) {
  if (auto valid = validateMethod(method); !valid) return FailedNow(valid.error());

  core::Metadata request_metadata = metadata;
  request_metadata[std::string(kRpcMethodKey)] = method;
  // The payload's one copy: into the request's own buffer, which travels to the handler as it is.
  std::string body = socket::TakeFrameBuffer(payload.size());
  body.append(payload);
  auto request = MarshalEnvelopeMessage(source, request_metadata, std::move(body));
  if (!request) {
    return FailedNow(base::Wrapf(request.error(),
                                 "failed to prepare request for exchange='{}' method='{}'",
                                 exchange, method));
  }

  std::chrono::nanoseconds effective = timeout > timeout.zero() ? timeout : state_->defaultTimeout;
  const base::MonoClock::time_point deadline = base::Monotonic().After(effective);
  // One socket per request, closed once the last holder lets go of it on every path.
  socket::SocketPtr requester = socket::NewReqSocket();
  if (auto set = requester->SetOption(socket::kOptionSendDeadline, effective); !set) {
    return FailedNow(base::Wrap(set.error(), "failed to set send deadline"));
  }

  auto target = getOrCreateSocket(exchange, kPatternReqRep);
  if (!target) return FailedNow(base::Wrap(target.error(), "failed to access exchange"));
  if (auto dialed = requester->Dial(target->address); !dialed) {
    return FailedNow(base::Wrapf(dialed.error(), "failed to connect to exchange '{}'", exchange));
  }
  if (auto sent = requester->Send(std::move(*request)); !sent) {
    return FailedNow(base::Wrapf(sent.error(), "failed to send request to '{}'", exchange));
  }
  return [requester, exchange, method, effective, deadline] {
    return AwaitReply(*requester, exchange, method, effective, deadline);
  };
}

base::Result<> Bus::Serve(const std::string& exchange, core::RpcHandlerFunc handler) {
  auto target = getOrCreateSocket(exchange, kPatternReqRep);
  if (!target) return base::Fail(target.error());
  auto shared = std::make_shared<const core::RpcHandlerFunc>(std::move(handler));
  std::unique_lock lock(state_->mu);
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

}  // namespace belmoric::bus::v1
