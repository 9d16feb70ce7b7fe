/*
 * Runs one subscription as a module. Start subscribes first and creates the listener only on
 * success, so a failed subscription leaves no task behind; Stop takes the listener away and ends
 * it.
 */
#include "internal/module/listener_module.h"

#include <utility>

namespace belmoric::module {

ListenerModule::ListenerModule(std::string_view name, Subscription subscription,
                               SubscriptionListener::FrameHandler on_frame)
    : name_(name),
      subscription_(std::move(subscription)),
      on_frame_(std::move(on_frame)),
      logger_(logging::NewModuleLogger(name)) {}

base::Result<> ListenerModule::Start(const base::Context& ctx, const std::string&,
                                     std::shared_ptr<core::MessageBus> bus,
                                     std::shared_ptr<const core::AgentConfigInterface>,
                                     std::shared_ptr<core::RpcManagerInterface>) {
  auto socket = OpenSubscription(*bus, subscription_.exchange, subscription_.prefixes,
                                 subscription_.subscribe_context);
  if (!socket) return base::Fail(socket.error());
  base::MutexLock lock(mu_);
  // The listener gets its own copy of the handler, so on_frame_ stays intact in the module.
  listener_ = std::make_unique<SubscriptionListener>(name_ + " listener", ctx, std::move(*socket),
                                                     on_frame_, logger_);
  logger_.Debug("started", "exchange", subscription_.exchange);
  return {};
}

base::Result<> ListenerModule::Stop() {
  std::unique_ptr<SubscriptionListener> listener;
  {
    base::MutexLock lock(mu_);
    listener = std::move(listener_);
  }
  // Stopped after the lock is released, as this waits for the listener task. A repeated Stop finds
  // a null pointer and does nothing.
  if (listener) {
    listener->Stop();
    logger_.Info("stopped");
  }
  return {};
}

}  // namespace belmoric::module
