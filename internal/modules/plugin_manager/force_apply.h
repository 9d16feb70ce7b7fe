#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/module/subscription_listener.h"
#include "internal/modules/plugin_manager/install_backoff.h"
#include "internal/modules/plugin_manager/reconcile_lock.h"

namespace belmoric::plugin_manager {

inline constexpr std::string_view kForceApplyTopic = "force-apply";
// The only plugin whose running instance may command a force-apply.
inline constexpr std::string_view kForceApplyCommander = "api-gateway";
inline constexpr size_t kMaxForceApplyPayload = 1024;
inline constexpr size_t kMaxForceApplyPluginName = 128;
// A command that waits this long for the reconcile lock says so, once.
inline constexpr std::chrono::seconds kForceApplyWaitNotice{5};

inline const base::Error forceApplyUnauthenticated(
    "plugin force apply: unauthenticated command source");
inline const base::Error forceApplyInvalidPayload("plugin force apply: invalid command payload");
inline const base::Error forceApplyDeferralNotCurrent(
    "plugin force apply: deferral ID is not current");

// The payload of a command: which parked change of which plugin to carry out now.
struct forceApplyCommand {
  int64_t SchemaVersion = 0;
  std::string PluginName;
  std::string DeferralID;
};

// One JSON object of at most 1024 bytes with exactly the keys "schema_version" (1),
// "plugin_name" and "deferral_id" (a UUID); only white space may follow it. Every failure is
// forceApplyInvalidPayload with a detail.
base::Result<forceApplyCommand> decodeForceApplyPayload(std::string_view payload);

// The envelope of a frame whose topic is exactly "force-apply".
base::Result<bus::v1::Envelope> decodeForceApplyFrame(std::string_view frame);

// The parked lifecycle changes as a force-apply reaches them. Both calls come with the reconcile
// lock held, so nothing else changes the records between them.
class DeferralApplier {
 public:
  virtual ~DeferralApplier() = default;
  // The id of the change parked for `plugin`; none when nothing is parked.
  virtual std::optional<std::string> parkedDeferralID(const std::string& plugin) = 0;
  // Carries out the change parked for `plugin` now, whatever blocks it, provided it still
  // carries `deferral_id`. A change that cannot complete stays parked.
  virtual void applyParkedDeferral(const std::string& plugin, const std::string& deferral_id) = 0;
};

// Takes the commands, one at a time: authenticates the publisher as the running "api-gateway"
// instance, decodes strictly, and carries out the named change only while it is the one parked.
// A repeated delivery of a command that took effect succeeds and does nothing. A command also
// lets every failed install of the plugin it names be tried again at once (`installs`).
//
// A command takes the reconcile lock in its turn, after the work that asked for it earlier; one
// that waits longer than kForceApplyWaitNotice says so at INFO, once. One that gets the lock
// after `work` has ended does nothing.
class ForceApplyHandler {
 public:
  // `reconcile_lock` is the manager's, which outlives the handler: the manager's stop ends the
  // listener that calls it before the lock goes.
  ForceApplyHandler(std::shared_ptr<core::MessageBus> bus, ReconcileLock& reconcile_lock,
                    std::shared_ptr<DeferralApplier> deferrals, logging::Logger logger,
                    std::shared_ptr<InstallBackoff> installs = nullptr,
                    base::Context work = base::Context::Background());

  // Null stands for a frame without an envelope.
  base::Result<> handleForceApplyEnvelope(const bus::v1::Envelope* envelope);
  // Decodes and handles one frame; a rejection is logged, nothing goes back to the publisher.
  void HandleFrame(std::string_view frame);

 private:
  base::Result<> apply(const forceApplyCommand& command);

  const std::shared_ptr<core::MessageBus> bus_;
  ReconcileLock& reconcile_lock_;
  const std::shared_ptr<DeferralApplier> deferrals_;
  const logging::Logger logger_;
  const std::shared_ptr<InstallBackoff> installs_;
  const base::Context work_;
  base::Mutex mu_;
  // Per plugin, the id of the last change a command carried out.
  std::map<std::string, std::string> lastForceApplied_ BELMORIC_GUARDED_BY(mu_);
};

// Subscribes to "force-apply" on the plugin lifecycle command exchange and hands each frame to
// `handler` until `ctx` ends or the listener stops. A failed subscription is logged and returned.
base::Result<std::unique_ptr<module::SubscriptionListener>> listenForForceApplyCommands(
    const base::Context& ctx, core::MessageBus& bus, std::shared_ptr<ForceApplyHandler> handler,
    const logging::Logger& logger);

}  // namespace belmoric::plugin_manager
