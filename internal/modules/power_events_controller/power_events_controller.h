#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"
#include "internal/modules/power_events_controller/power_events_options.h"
#include "power_events.pb.h"

namespace belmoric::power_events_controller {

inline constexpr std::string_view kModuleName = "agent-core:power-events";
inline constexpr std::string_view kNotifyMethod = "/belmoric.v1.AgentService/NotifyPowerEvent";

using PowerEventType = ::power_events::v1::PowerEventNotification::EventType;

class PowerEventsController;

// Sees a suspend that nobody reported: the wall clock leaps between two ticks of the monotonic
// one. When every plugin is stopped then, it restores them through the resume path.
class TimeBasedResumeDetector {
 public:
  explicit TimeBasedResumeDetector(PowerEventsController& controller);

  // Ticks until the controller stops or its start context ends.
  void Run();
  void checkForMissedResume();
  // Stamps the last handled resume with the current wall time.
  void UpdateLastResumeCheck();

 private:
  bool arePluginsStopped();
  void triggerSafeResume();

  PowerEventsController& controller_;
  base::Mutex lastResumeMu_;
  std::chrono::system_clock::time_point lastResumeCheck_ BELMORIC_GUARDED_BY(lastResumeMu_);
  // The detector task's alone.
  std::chrono::system_clock::time_point lastTickWall_;
};

// Handles the host going to sleep and coming back. On Linux only the resume detector runs; the
// other entry points wait for a platform layer that delivers power notifications.
//
// Stop ends every wait of the controller's tasks (ticks, the gateway wait, retry pauses) and
// joins them; after it nothing is published, switched or sent. A request in flight ends within
// its own time-out.
class PowerEventsController final : public module::Module {
 public:
  explicit PowerEventsController(PowerEventsOptions options = {});
  ~PowerEventsController() override;
  PowerEventsController(const PowerEventsController&) = delete;
  PowerEventsController& operator=(const PowerEventsController&) = delete;

  std::string Name() const override { return std::string(kModuleName); }
  // Needs the bus; never fails.
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  base::Result<> Stop() override;

  // The entry points of a platform layer; each is to be called after Start.
  base::Result<> HandleSleep();
  base::Result<> HandleSuspend();
  base::Result<> HandleHibernate();
  base::Result<> HandleModernStandbyEntry();
  base::Result<> HandleResume();
  base::Result<> HandleScreenOff();
  base::Result<> HandleScreenOn();
  base::Result<> SendPowerActionNotification(const std::string& system_action);
  base::Result<> SendResumeNotification();
  void UpdateLastResumeCheck();

 private:
  friend class TimeBasedResumeDetector;

  enum class GatewayWait { kReady, kDeadline, kStopped };

  // A protective transition of `kind` begins unless one is active already.
  bool beginProtectiveTransition(std::string_view kind);
  base::Result<> beginTransition(std::string_view kind, PowerEventType event,
                                 logging::Message begun, logging::Message duplicate);
  base::Result<> handlePowerEvent(PowerEventType event);
  struct ExpectedTransition {
    std::string transition_id;
    std::uint64_t revision = 0;
  };
  std::optional<ExpectedTransition> expectedActionsTransition();
  void notifyBackend(PowerEventType event);
  GatewayWait waitForAPIGateway();
  base::Result<> sendBackendNotificationWithRetry(PowerEventType event);
  base::Result<> sendBackendNotification(PowerEventType event, std::chrono::nanoseconds timeout);
  base::Result<> publishAutostart(const std::string& source, const core::Metadata& metadata,
                                  const std::string& payload);

  // Waits until `deadline` on the monotonic clock; false when the controller stops first.
  bool pauseUntil(std::chrono::steady_clock::time_point deadline) const;
  // The controller stopped or its start context ended: nothing more may be published or sent.
  bool stopping() const;
  core::RpcReply controlRequest(const std::string& method, const std::string& source,
                                const core::Metadata& metadata, const std::string& payload,
                                std::chrono::nanoseconds timeout) const;

  const PowerEventsOptions options_;
  const logging::Logger logger_;
  std::shared_ptr<core::MessageBus> msgBus_;
  base::Context ctx_ = base::Context::Background();

  base::Mutex mu_;
  std::string suspendType_ BELMORIC_GUARDED_BY(mu_);
  bool transitionActive_ BELMORIC_GUARDED_BY(mu_) = false;
  bool restartRequired_ BELMORIC_GUARDED_BY(mu_) = false;

  std::unique_ptr<TimeBasedResumeDetector> timeBasedDetector_;
  base::Signal stopChan_;
  std::once_flag stopOnce_;
  // The detector task and the platform listener task.
  base::TaskGroup wg_;
};

// The lower-case name of an event, as its settings are keyed: "sleep", "screen_off".
std::string eventKeyName(PowerEventType event);

}  // namespace belmoric::power_events_controller
