/*
 * Answers the control requests: it checks the exchange, picks a branch by method name and builds
 * the reply. Stop, delete and archive each publish an event on the internal exchange first, and a
 * failed publication refuses the request. The two removals may then also close a process-wide
 * signal, at most once per kind for each ControlState. Log-level changes are passed on and
 * acknowledged whatever their outcome.
 */
#include <utility>

#include "internal/bus/v1/envelope/envelope.h"
#include "internal/modules/agent_control/agent_control.h"
#include "internal/pluginidentity/identity.h"
#include "internal/shared/errors.h"
#include "internal/shared/stop_channels.h"

namespace belmoric::agent_control {

namespace {

constexpr std::string_view kSource = kModuleName;

core::RpcReply Reply(std::string payload) {
  core::RpcReply reply;
  reply.payload = std::move(payload);
  return reply;
}

// Sets only the error and leaves payload and metadata empty; Reply does the reverse and leaves the
// error unset.
core::RpcReply Refuse(base::Error error) {
  core::RpcReply reply;
  reply.error = std::move(error);
  return reply;
}

// Publishes one internal event; the refusal the caller gets when that fails.
std::optional<base::Error> PublishInternal(ControlState& state, const std::string& topic,
                                           core::Metadata metadata) {
  // The weak pointer is locked for the length of the call. If the bus is already gone, this takes
  // the same failure path as a failed publish.
  std::shared_ptr<core::MessageBus> bus = state.msgBus.lock();
  auto published =
      bus ? bus->Publish(std::string(kInternalExchange), topic, std::string(kSource), metadata, "")
          : base::Result<>(base::Fail(base::Error("bus is closed")));
  if (published) return std::nullopt;
  state.logger.Error("failed to publish internal shutdown request", "error", published.error());
  // Wraps ErrInternal and puts its text in front, giving "internal error: failed to publish
  // internal shutdown event"; the underlying cause goes to the log only.
  return base::WrapWithMessage(
      shared::ErrInternal,
      fmt::format("{}: failed to publish internal shutdown event", shared::ErrInternal.Message()));
}

core::RpcReply handleStop(ControlState& state, const std::string& caller) {
  state.logger.Info("received stop request", "caller", caller);
  if (auto failed = PublishInternal(state, "shutdown", {{"triggered_by", caller}})) {
    return Refuse(std::move(*failed));
  }
  state.logger.Info("published internal shutdown request");
  return Reply("Shutdown requested");
}

// "delete" and "archive": the same steps with their own words, signal and once-guard.
struct RemovalKind {
  std::string_view topic;
  std::string_view received;
  std::string_view published;
  std::string_view reply;
};

constexpr RemovalKind kDelete{"delete", "received delete request",
                              "published internal delete request", "Delete requested"};
constexpr RemovalKind kArchive{"archive", "received archive request",
                               "published internal archive request", "Archive requested"};

core::RpcReply handleRemoval(ControlState& state, const RemovalKind& kind,
                             const std::string& caller, std::once_flag& once,
                             const shared::StopChannel& channel) {
  state.logger.Info(kind.received, "caller", caller);
  core::Metadata metadata{{"triggered_by", caller}, {std::string(bus::v1::kSourceKey), caller}};
  // Publishing comes before the signal, so a failed publication returns here with the signal open
  // and the once-guard unused, and a later request can still succeed.
  if (auto failed = PublishInternal(state, std::string(kind.topic), std::move(metadata))) {
    return Refuse(std::move(*failed));
  }
  // Only an instance of the gateway plugin may remove the agent: the identity must parse and name
  // that plugin exactly, so that no other caller passes by merely containing its name.
  if (pluginidentity::BelongsTo(caller, kGatewayPlugin)) {
    // The guard is used up even when the channel is null, since the lambda then returns normally
    // without closing anything.
    std::call_once(once, [&] {
      if (channel) channel->Close();
    });
  }
  // Reached by callers that are not gateway instances too; they get the same reply, and only the
  // signal stays untouched.
  state.logger.Info(kind.published);
  return Reply(std::string(kind.reply));
}

}  // namespace

core::RpcReply handleRpcRequest(ControlState& state, const std::string& exchange,
                                const std::string& method, const std::string& caller,
                                const core::Metadata&, const std::string& payload) {
  // Compared before the method, so a request from another exchange has no effect beyond a log
  // entry.
  if (exchange != kControlExchange) {
    state.logger.Error("handler received request for unexpected exchange", "exchange", exchange,
                       "caller", caller);
    return Refuse(base::Errorf("handler received request for unexpected exchange: {}", exchange));
  }
  state.logger.Debug("handling agent control rpc request", "method", method, "caller", caller);
  if (method == "stop") return handleStop(state, caller);
  if (method == "delete") {
    // The signal is fetched anew for each request, so one registered after the module started is
    // still found.
    return handleRemoval(state, kDelete, caller, state.deleteOnce, shared::DeleteChan());
  }
  if (method == "archive") {
    return handleRemoval(state, kArchive, caller, state.archiveOnce, shared::ArchiveChan());
  }
  if (method == "modify_log_level") {
    state.logger.Debug("received modify log level request", "caller", caller);
    // Returns nothing, because failures are only logged; the reply confirms receipt, not that a
    // level changed.
    handleModifyLogLevelRequest(state.logger, payload);
    return Reply("Modify log level requested");
  }
  state.logger.Debug("unsupported control method rejected", "method", method, "caller", caller);
  return Refuse(shared::ErrNotImplemented);
}

}  // namespace belmoric::agent_control
