#include "internal/streamutil/wrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/base/mono_clock.h"
#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/options.h"
#include "internal/streamutil/protocol.h"
#include "internal/streamutil/registry.h"
#include "internal/streamutil/wrapper_state.h"

namespace belmoric::streamutil {
namespace {

// A blocked send or receive looks at its context this often; the socket itself cannot be
// interrupted without closing it.
constexpr std::chrono::milliseconds kWaitSlice{100};
// Never hand the socket a zero deadline: that would mean none.
constexpr std::chrono::milliseconds kMinimumSlice{1};

std::chrono::nanoseconds PositiveOr(std::optional<std::chrono::nanoseconds> value,
                                    std::chrono::nanoseconds fallback) {
  return value && *value > std::chrono::nanoseconds::zero() ? *value : fallback;
}

// How long the next wait on the socket may last: at most `cap`, no longer than the caller's own
// deadline or the context's. Empty once the caller's deadline has passed.
std::optional<std::chrono::nanoseconds> NextSlice(
    std::chrono::nanoseconds cap, const std::optional<base::MonoClock::time_point>& until,
    const base::Context& ctx) {
  std::chrono::nanoseconds slice = std::min(cap, ctx.Remaining());
  if (until) {
    auto left = *until - base::Monotonic().Now();
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  return std::max<std::chrono::nanoseconds>(slice, kMinimumSlice);
}

std::optional<base::MonoClock::time_point> Until(std::chrono::nanoseconds deadline) {
  if (deadline <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return base::Monotonic().After(deadline);
}

}  // namespace

WrappedStreamSocket::State::State(bus::socket::SocketPtr socket, std::string stream_id,
                                  std::string role, std::string participant_id,
                                  logging::Logger logger, std::shared_ptr<core::MessageBus> bus,
                                  HandleOptions options)
    : streamID(std::move(stream_id)),
      role(std::move(role)),
      participantID(std::move(participant_id)),
      socket_(std::move(socket)),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      options_(options),
      ping_interval_(PositiveOr(options.ping_interval, kDefaultPingInterval)) {}

base::Result<> WrappedStreamSocket::State::Send(const base::Context& ctx,
                                                const bus::socket::Message& data,
                                                std::chrono::nanoseconds deadline) {
  const auto until = Until(deadline);
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto slice = NextSlice(kWaitSlice, until, ctx);
    if (!slice) return base::Fail(bus::socket::ErrSendTimeout);
    if (auto set = socket_->SetOption(bus::socket::kOptionSendDeadline, *slice); !set) {
      return base::Fail(base::Wrap(set.error(), "failed to set send deadline"));
    }
    auto sent = socket_->Send(data);
    if (sent || !base::Is(sent.error(), bus::socket::ErrSendTimeout)) return sent;
  }
}

base::Result<bus::socket::Message> WrappedStreamSocket::State::Receive(
    const base::Context& ctx, std::chrono::nanoseconds deadline) {
  const auto until = Until(deadline);
  for (;;) {
    if (drained_.IsClosed()) return base::Fail(bus::socket::ErrClosed);
    if (auto err = ctx.Err()) return base::Fail(*err);
    // Once the stream is deleted, a short quiet spell means the tail has been taken out.
    const bool draining = deleted_.IsClosed();
    auto slice = NextSlice(draining ? options_.drain_quiet : kWaitSlice, until, ctx);
    if (!slice) return base::Fail(bus::socket::ErrRecvTimeout);
    if (auto set = socket_->SetOption(bus::socket::kOptionRecvDeadline, *slice); !set) {
      return base::Fail(base::Wrap(set.error(), "failed to set receive deadline"));
    }
    auto message = bus::saferecv::Recv(*socket_);
    if (message || !base::Is(message.error(), bus::socket::ErrRecvTimeout)) return message;
    if (draining && *slice >= options_.drain_quiet) drained_.Close();
  }
}

base::Result<> WrappedStreamSocket::State::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (close_started_) {
      close_done_.Wait();
      return {};
    }
    close_started_ = true;
  }
  debug("closing stream wrapper...");
  ping_stop_.Close();
  delete_event_stop_.Close();

  base::Result<> result;
  if (auto closed = socket_->Close(); !closed) {
    logging::LogDegradation(logger_, "stream socket cleanup incomplete",
                            "underlying socket did not close cleanly",
                            "inspect stream resources if the socket remains active",
                            "failed to close underlying stream socket", closed.error());
    result = base::Fail(closed.error());
  }
  sendDeleteRequest();
  debug("stream wrapper closed.");
  UnregisterStreamHandle(streamID, participantID);
  close_done_.Close();
  return result;
}

void WrappedStreamSocket::State::sendDeleteRequest() {
  auto reply =
      bus_->Request(std::string(kControlExchange), std::string(kMethodDelete), participantID,
                    {{std::string(kStreamIDKey), streamID}}, "", kDeleteRequestTimeout);
  if (!reply.ok()) {
    logging::LogDegradation(logger_, "stream controller cleanup notification not delivered",
                            "stream delete request failed",
                            "monitor controller cleanup through the ping timeout path",
                            "failed to send stream delete request", reply.error);
    return;
  }
  debug("successfully sent delete request to streams_controller");
}

WrappedStreamSocket::WrappedStreamSocket(std::shared_ptr<State> state) : state_(std::move(state)) {
  tasks_.Go("stream pinger", [state = state_] { state->runPinger(); });
  tasks_.Go("stream deletion listener", [state = state_] { state->runDeleteEventListener(); });
}

WrappedStreamSocket::~WrappedStreamSocket() {
  (void)state_->Close();
  tasks_.Wait();
}

base::Result<> WrappedStreamSocket::Send(const base::Context& ctx, bus::socket::Message data,
                                         std::chrono::nanoseconds deadline) {
  return state_->Send(ctx, data, deadline);
}

base::Result<bus::socket::Message> WrappedStreamSocket::Receive(const base::Context& ctx,
                                                                std::chrono::nanoseconds deadline) {
  return state_->Receive(ctx, deadline);
}

base::Result<> WrappedStreamSocket::Close() {
  return state_->Close();
}

const std::string& WrappedStreamSocket::streamID() const {
  return state_->streamID;
}
const std::string& WrappedStreamSocket::role() const {
  return state_->role;
}
const std::string& WrappedStreamSocket::participantID() const {
  return state_->participantID;
}

base::Result<StreamHandle> NewWrappedStreamSocket(bus::socket::SocketPtr socket,
                                                  std::string stream_id, std::string role,
                                                  std::string participant_id,
                                                  logging::Logger logger,
                                                  std::shared_ptr<core::MessageBus> bus,
                                                  HandleOptions options) {
  if (!socket || !bus || !logger.handler()) {
    return base::Fail(base::Error("socket, bus, and logger cannot be nil"));
  }
  if (stream_id.empty() || (role != kRoleListen && role != kRoleDial) || participant_id.empty()) {
    return base::Fail(base::Errorf("invalid streamID ('{}'), role ('{}'), or participantID ('{}')",
                                   stream_id, role, participant_id));
  }
  auto state = std::make_shared<WrappedStreamSocket::State>(
      std::move(socket), std::move(stream_id), std::move(role), std::move(participant_id),
      std::move(logger), std::move(bus), options);
  StreamHandle handle(new WrappedStreamSocket(state));
  state->debug("stream wrapper created");
  return handle;
}

}  // namespace belmoric::streamutil
