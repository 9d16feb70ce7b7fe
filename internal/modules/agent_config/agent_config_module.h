#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/configbridge/core_bus.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"
#include "internal/module/subscription_listener.h"
#include "plugin-sdk/sdk/configsync/manager.h"

namespace belmoric::agent_config {

inline constexpr std::string_view kModuleName = "agent-core:agent-config";

// Brings the agent's own four configuration types under configuration synchronisation once the
// "database" plugin, which serves the configuration store, reports ready: one engine per agent
// run, built and started on the listener task at the first ready event. Later ready events only
// do what start-up missed while the store was away. After every successful apply of the
// autostart list it announces "autostart.changed" for the plugin manager.
class AgentConfigModule final : public module::Module {
 public:
  AgentConfigModule();
  ~AgentConfigModule() override;

  std::string Name() const override { return std::string(kModuleName); }
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  // Acts once: ends the listener and closes the engine's bridge, also one still being set up.
  base::Result<> Stop() override;

 private:
  void processReadyEvent(const bus::socket::Message& frame);
  // Builds, registers and starts the engine; on a failure synchronisation stays off.
  void initializeSync();
  void closeBridgeBeingBuilt();
  // Ends the listener and closes the bridge; idempotent.
  void shutdown();

  std::shared_ptr<core::MessageBus> msgBus_;
  // The autostart list the agent started with: the plugin manager's roster while "agent.plugins"
  // is empty.
  std::vector<std::string> startRoster_;
  const logging::Logger logger_;
  std::unique_ptr<module::SubscriptionListener> listener_;
  base::Signal stopChan_;
  std::once_flag stopOnce_;
  // The engine is never called under it.
  base::Mutex mu_;
  std::shared_ptr<configsync::Manager> configMgr_ BELMORIC_GUARDED_BY(mu_);
  // Kept from the moment it is built, so that a Stop during start-up closes it.
  std::shared_ptr<configbridge::CoreBus> busBridge_ BELMORIC_GUARDED_BY(mu_);
  bool syncInitialized_ BELMORIC_GUARDED_BY(mu_) = false;
  bool stopped_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::agent_config
