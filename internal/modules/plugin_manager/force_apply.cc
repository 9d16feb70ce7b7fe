/*
 * Takes force-apply commands from the message bus and applies the parked deferral they name. The
 * listener passes each frame to HandleFrame, which decodes it and gives the envelope to
 * handleForceApplyEnvelope; there the command id, the stop state and the sender are checked before
 * the payload is decoded and apply acts on it. Refusals travel back as failed results and end in
 * one log entry in HandleFrame.
 */
#include "internal/modules/plugin_manager/force_apply.h"

#include <utility>

#include "internal/base/go_strings.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_manager/plugin_control.h"

namespace belmoric::plugin_manager {
namespace {

constexpr std::string_view kCommandIdKey = "command_id";

}  // namespace

ForceApplyHandler::ForceApplyHandler(std::shared_ptr<core::MessageBus> bus,
                                     ReconcileLock& reconcile_lock,
                                     std::shared_ptr<DeferralApplier> deferrals,
                                     logging::Logger logger,
                                     std::shared_ptr<InstallBackoff> installs, base::Context work)
    : bus_(std::move(bus)),
      reconcile_lock_(reconcile_lock),
      deferrals_(std::move(deferrals)),
      logger_(std::move(logger)),
      installs_(std::move(installs)),
      work_(std::move(work)) {}

base::Result<> ForceApplyHandler::handleForceApplyEnvelope(const bus::v1::Envelope* envelope) {
  if (envelope == nullptr) return base::Fail(forceApplyUnauthenticated);
  const auto command_id = envelope->metadata().find(std::string(kCommandIdKey));
  // A missing or blank id is refused before the lock is requested, so such a command never waits
  // for a running pass.
  if (command_id == envelope->metadata().end() || base::TrimSpace(command_id->second).empty()) {
    return base::Fail(forceApplyUnauthenticated);
  }
  // Held to the end: a command never runs beside a reconcile pass or a deferral sweep.
  ReconcileGuard reconcile(
      reconcile_lock_, "force-apply command", kForceApplyWaitNotice, [&](std::string_view held_by) {
        logger_.Info("force-apply command waits for the reconcile lock", "command_id",
                     command_id->second, "held_by", held_by, "waited",
                     std::chrono::nanoseconds(kForceApplyWaitNotice));
      });
  // Checked after the lock is held, because the stop may come during the wait. The dropped command
  // counts as handled, so HandleFrame logs no rejection.
  if (work_.IsDone()) {
    logger_.Debug("force-apply command dropped: the plugin manager is stopping", "command_id",
                  command_id->second);
    return {};
  }
  // The plugin host stamps every plugin publication with the publisher's own instance identity,
  // so only the "api-gateway" instance running now can match.
  const std::string commander = runningInstanceID(*bus_, std::string(kForceApplyCommander));
  // The empty case needs its own test: with no running instance found, an envelope with an empty
  // source would otherwise compare equal.
  if (commander.empty() || commander != envelope->source()) {
    return base::Fail(forceApplyUnauthenticated);
  }
  auto command = decodeForceApplyPayload(envelope->payload());
  if (!command) return base::Fail(command.error());
  // This comes before apply compares deferral ids, so the back-off is cleared even if the command
  // is then refused as not current.
  if (installs_ && installs_->forgetPlugin(command->PluginName)) {
    logger_.Info("plugin install back-off cleared by force-apply", "plugin", command->PluginName);
  }
  return apply(*command);
}

base::Result<> ForceApplyHandler::apply(const forceApplyCommand& command) {
  const std::string& plugin = command.PluginName;
  const std::optional<std::string> parked = deferrals_->parkedDeferralID(plugin);
  // With nothing parked, a repeat of the last applied command succeeds without doing anything.
  // After "d1" was applied, a second "d1" returns success, while "d2" fails as not current.
  if (!parked) {
    base::MutexLock lock(mu_);
    const auto last = lastForceApplied_.find(plugin);
    if (last != lastForceApplied_.end() && last->second == command.DeferralID) return {};
    return base::Fail(forceApplyDeferralNotCurrent);
  }
  if (*parked != command.DeferralID) return base::Fail(forceApplyDeferralNotCurrent);
  deferrals_->applyParkedDeferral(plugin, command.DeferralID);
  // The outcome is read from the parked state: the id is recorded only once it is no longer
  // parked. If it still is, the same command passes the check above again and makes another
  // attempt. mu_ covers just the map, not the calls into deferrals_.
  if (deferrals_->parkedDeferralID(plugin) != command.DeferralID) {
    base::MutexLock lock(mu_);
    lastForceApplied_[plugin] = command.DeferralID;
  }
  return {};
}

void ForceApplyHandler::HandleFrame(std::string_view frame) {
  auto envelope = decodeForceApplyFrame(frame);
  // Decoding and handling errors are merged into one result so that both reach the same log entry.
  base::Result<> handled = envelope ? handleForceApplyEnvelope(&*envelope)
                                    : base::Result<>(base::Fail(envelope.error()));
  if (handled) return;
  logging::LogDegradation(
      logger_, "plugin force-apply command rejected",
      "the command failed authentication, identity fencing, or strict decoding",
      "re-read current plugin state and submit through the authenticated API gateway route",
      "plugin force-apply rejection details", handled.error());
}

base::Result<std::unique_ptr<module::SubscriptionListener>> listenForForceApplyCommands(
    const base::Context& ctx, core::MessageBus& bus, std::shared_ptr<ForceApplyHandler> handler,
    const logging::Logger& logger) {
  auto socket = bus.Subscribe(std::string(core::kPluginLifecycleCommandExchange),
                              {std::string(kForceApplyTopic)});
  if (!socket) {
    logger.Error("failed to subscribe to plugin force-apply commands", "error", socket.error());
    return base::Fail(socket.error());
  }
  // The callback holds its own share of the handler, which keeps the handler alive for as long as
  // the callback exists.
  return std::make_unique<module::SubscriptionListener>(
      "plugin-manager-force-apply", ctx, std::move(*socket),
      [handler = std::move(handler)](const bus::socket::Message& frame) {
        handler->HandleFrame(frame.view());
      },
      logger);
}

}  // namespace belmoric::plugin_manager
