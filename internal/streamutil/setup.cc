/*
 * Turns a stream id into a registered handle in one blocking sequence: request the role and
 * address from the controller, open the pair socket accordingly, wrap it, and enter the handle in
 * the registry. Each step needs the result of the one before, and the first failure ends the
 * sequence with an error. Ownership decides the clean-up: the socket helper closes its own socket
 * when it fails, this code closes it while no handle exists yet, and afterwards the handle is
 * closed instead.
 */
#include "internal/streamutil/setup.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/retry.h"
#include "internal/bus/socket/socket.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/streamutil/protocol.h"
#include "internal/streamutil/registry.h"

namespace belmoric::streamutil {
namespace {

// Dialing races the peer's listen: the controller hands both the address at about the same time.
constexpr int kDialAttempts = 20;

// An absent key and an empty value both give the empty string, so callers need a single check for
// either.
std::string ValueOf(const core::Metadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? std::string() : it->second;
}

// The stream's pair socket, listening or dialed as the role says; closed again on failure.
base::Result<bus::socket::SocketPtr> OpenPairSocket(const base::Context& ctx,
                                                    const std::string& role,
                                                    const std::string& address,
                                                    const HandleOptions& options,
                                                    const logging::Logger& diagnostic) {
  bus::socket::SocketPtr socket = bus::socket::NewPairSocket();
  if (role == kRoleListen) {
    if (auto listened = socket->Listen(address); !listened) {
      (void)socket->Close();
      diagnostic.Debug("stream listen endpoint initialization failed", "address", address, "error",
                       listened.error());
      return base::Fail(
          base::Wrapf(listened.error(), "failed to listen on pair socket {}", address));
    }
    diagnostic.Debug("successfully listening on pair socket", "address", address);
    return socket;
  }
  if (role == kRoleDial) {
    // Pauses of 1, 2, ... steps between the attempts.
    const base::RetryPolicy policy{.attempts = kDialAttempts,
                                   .first_pause = options.dial_retry_step,
                                   .growth = base::RetryPolicy::Growth::kLinear};
    // Twenty attempts have 19 pauses between them, 1 + 2 + ... + 19 = 190 steps in all; with a
    // step of 10 ms that is 1.9 s. The context's signal is the one stop given here, so it can cut
    // the sequence short.
    auto dialed = base::Retry(policy, {&ctx.Done()}, [&](int) { return socket->Dial(address); });
    if (dialed) {
      diagnostic.Debug("successfully dialed pair socket", "address", address);
      return socket;
    }
    (void)socket->Close();
    const base::RetryFailure& failure = dialed.error();
    if (failure.stopped) {
      diagnostic.Debug("stream dial abandoned", "address", address, "error", failure.last);
      // Dereferencing is sound because `stopped` can come from the context's signal alone, and a
      // context that is done has an error. That error, not the last dial failure, becomes the
      // cause the caller sees.
      return base::Fail(base::Wrapf(*ctx.Err(), "failed to dial pair socket {}", address));
    }
    diagnostic.Debug("stream dial endpoint connection failed", "address", address, "error",
                     failure.last);
    return base::Fail(base::Wrapf(failure.last, "failed to dial pair socket {}", address));
  }
  (void)socket->Close();
  return base::Fail(base::Errorf("controller assigned unknown role: {}", role));
}

}  // namespace

base::Result<StreamHandle> EstablishAndRegisterHandle(
    const base::Context& ctx, std::shared_ptr<core::MessageBus> bus,
    const logging::Logger& operator_logger, const logging::Logger& diagnostic_logger,
    const std::string& stream_id, HandleOptions options, const std::string& participant_id) {
  // Checked ahead of the request, so that a missing argument fails before the controller has heard
  // of this participant.
  if (!operator_logger.handler() || !diagnostic_logger.handler()) {
    return base::Fail(base::Error("operator and diagnostic loggers cannot be nil"));
  }
  if (!bus) return base::Fail(base::Error("message bus cannot be nil"));
  const logging::Logger diagnostic =
      diagnostic_logger.With("stream_id", stream_id, "participant_id", participant_id);
  diagnostic.Debug("attempting to establish stream handle");

  const core::Metadata metadata{{std::string(kStreamIDKey), stream_id}};
  diagnostic.Debug("sending connect_participant request to controller", "metadata",
                   nlohmann::json(metadata));
  core::RpcReply reply =
      bus->Request(std::string(kControlExchange), std::string(kMethodConnectParticipant),
                   participant_id, metadata, "", kConnectRequestTimeout);
  // Looked at before ok(), since a refusal may come with reply.error set as well and would then be
  // reported as a failed request. An empty text is no refusal and falls through to the checks
  // below.
  if (std::string refusal = ValueOf(reply.metadata, bus::v1::kRpcErrorKey); !refusal.empty()) {
    diagnostic.Debug("connect participant request rejected", "controller_error", refusal);
    return base::Fail(base::Errorf("controller rejected connect: {}", refusal));
  }
  if (!reply.ok()) {
    diagnostic.Debug("connect participant request failed", "error", reply.error);
    return base::Fail(base::Wrap(*reply.error, "connect_participant request failed"));
  }
  if (!reply.payload.empty()) {
    diagnostic.Debug("unexpected connect participant payload ignored", "payload_size",
                     reply.payload.size());
  }
  const std::string role = ValueOf(reply.metadata, kRoleKey);
  const std::string address = ValueOf(reply.metadata, kAddressKey);
  if (role.empty() || address.empty()) {
    diagnostic.Debug("connect participant response metadata invalid", "metadata",
                     nlohmann::json(reply.metadata));
    return base::Fail(base::Error(
        "invalid connect response from controller (missing role or address in metadata)"));
  }
  diagnostic.Debug("received connection details from controller", "role", role, "address", address);

  auto socket = OpenPairSocket(ctx, role, address, options, diagnostic);
  // There is no socket to close on this path: OpenPairSocket has closed its own.
  if (!socket) return base::Fail(socket.error());

  // The socket pointer is passed as a copy, so it is still at hand to be closed if the wrapper
  // rejects its arguments. From success on, the handle's background tasks are running.
  auto handle = NewWrappedStreamSocket(*socket, stream_id, role, participant_id, operator_logger,
                                       bus, options);
  if (!handle) {
    (void)(*socket)->Close();
    diagnostic.Debug("stream wrapper creation failed", "error", handle.error());
    return base::Fail(base::Wrap(handle.error(), "failed to create wrapped socket"));
  }
  // Closing the handle instead of the bare socket also stops its tasks and asks the controller to
  // delete the stream, which would otherwise still count this participant as joined.
  if (auto registered = RegisterStreamHandle(stream_id, participant_id, *handle); !registered) {
    (void)(*handle)->Close();
    diagnostic.Debug("stream handle registration failed", "error", registered.error());
    return base::Fail(base::Wrap(registered.error(), "failed to register stream handle"));
  }
  diagnostic.Debug("successfully established and registered stream handle");
  return handle;
}

}  // namespace belmoric::streamutil
