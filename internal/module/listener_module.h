#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"
#include "internal/module/subscription_listener.h"

namespace belmoric::module {

// A module whose start is one subscription, received on by one listener task that ends with the
// module's stop or its start context.
class ListenerModule : public Module {
 public:
  struct Subscription {
    std::string exchange;
    // Every topic when empty.
    std::vector<std::string> prefixes;
    // What a failed subscription is wrapped in.
    std::string subscribe_context;
  };

  // `on_frame` runs on the listener task; it must not reach into a derived object, which is gone
  // before this base stops the listener.
  ListenerModule(std::string_view name, Subscription subscription,
                 SubscriptionListener::FrameHandler on_frame);

  std::string Name() const override { return name_; }
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  // Acts once; always succeeds.
  base::Result<> Stop() override;

 protected:
  const logging::Logger& logger() const { return logger_; }

 private:
  const std::string name_;
  const Subscription subscription_;
  const SubscriptionListener::FrameHandler on_frame_;
  const logging::Logger logger_;
  base::Mutex mu_;
  std::unique_ptr<SubscriptionListener> listener_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::module
