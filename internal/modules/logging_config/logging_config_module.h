#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"
#include "internal/module/subscription_listener.h"
#include "internal/modules/logging_config/log_levels.h"

namespace belmoric::logging_config {

inline constexpr std::string_view kModuleName = "agent-core:logging-config";

// Applies the log levels stored as "agent.log-levels" in the "database" plugin's configuration
// store at every ready event of that plugin, or the agent's own logging settings when the document
// allows local overrides, and tells plugins through "logging_changed" whether any level is TRACE.
// It only reads the store.
class LoggingConfigModule final : public module::Module {
 public:
  LoggingConfigModule();
  ~LoggingConfigModule() override;

  std::string Name() const override { return std::string(kModuleName); }
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  base::Result<> Stop() override;

  // Sets the configured levels; `changed` only selects INFO (new levels) or DEBUG records.
  base::Result<> ApplyLogLevelsConfig(const LogLevelsConfig& config, bool changed);

 private:
  void handleReadyEvent(const bus::socket::Message& frame);
  base::Result<> loadPersistedConfig();
  base::Result<LogLevelsConfig> loadLocalOverride();
  void broadcastLoggingChangedIfNeeded();

  std::shared_ptr<core::MessageBus> msgBus_;
  const logging::Logger logger_;
  std::unique_ptr<module::SubscriptionListener> listener_;
  base::Signal stopChan_;
  std::once_flag stopOnce_;
  mutable base::SharedMutex mu_;
  bool databaseReady_ BELMORIC_GUARDED_BY(mu_) = false;
  bool previousHasTrace_ BELMORIC_GUARDED_BY(mu_) = false;
  bool firstBroadcastDone_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::logging_config
