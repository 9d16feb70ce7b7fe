/*
 * Turns the host's sleep and resume signals into plugin stops, plugin restarts and backend
 * notices, all sent over the message bus. A sleep-like signal claims the single transition under
 * mu_, may notify the backend, then asks the plugin runtime to stop plugins and records that a
 * restart is owed. A resume takes that state back and publishes autostart only if a restart is
 * owed. Start must run first because it sets the bus; Stop closes stopChan_, which ends the waits
 * here, and then joins the tasks.
 */
#include "internal/modules/power_events_controller/power_events_controller.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/gojson.h"
#include "internal/base/mono_clock.h"
#include "internal/base/retry.h"
#include "internal/core/exchanges.h"
#include "internal/logging/log_interceptor.h"
#include "internal/modules/power_events_controller/power_settings.h"

namespace belmoric::power_events_controller {
namespace {

using Notification = ::power_events::v1::PowerEventNotification;

constexpr std::string_view kAutostartTopic = "autostart.begin";
constexpr std::string_view kGatewayPlugin = "api-gateway";

// Returned when stopping cuts an operation short, so that callers can tell it from a failed
// delivery.
const base::Error ErrStopping("power events controller stopping");

std::string eventName(PowerEventType event) {
  return Notification::EventType_Name(event);
}

}  // namespace

std::string eventKeyName(PowerEventType event) {
  // The generated enum name is upper case, so SCREEN_OFF becomes "screen_off". The unsigned char
  // parameter matters because tolower is undefined for negative values.
  std::string name = eventName(event);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

PowerEventsController::PowerEventsController(PowerEventsOptions options)
    : options_(options), logger_(logging::NewModuleLogger(kModuleName)) {}

// A controller destroyed while running still ends and joins its tasks.
PowerEventsController::~PowerEventsController() {
  // The bus is set only by Start, so a controller that never started has nothing to end. After an
  // explicit Stop this call does nothing more.
  if (msgBus_) (void)Stop();
}

base::Result<> PowerEventsController::Start(
    const base::Context& ctx, const std::string& /*name*/, std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<const core::AgentConfigInterface> /*agent_config*/,
    std::shared_ptr<core::RpcManagerInterface> /*rpc_manager*/) {
  // The bus and the context are stored before any task starts, because the tasks read them without
  // a lock.
  msgBus_ = std::move(bus);
  ctx_ = ctx;
  logger_.Debug("starting");
  // The detector must exist before its task runs. The pointer is not replaced afterwards, which
  // lets other entry points use it without a lock.
  timeBasedDetector_ = std::make_unique<TimeBasedResumeDetector>(*this);
  wg_.Go("power events resume detector", [this] { timeBasedDetector_->Run(); });
  wg_.Go("power events platform listener", [this] {
    logger_.Debug("platform power event listener unavailable", "platform", "linux");
  });
  logger_.Debug("power events controller ready");
  return {};
}

base::Result<> PowerEventsController::Stop() {
  // A second caller that arrives during the first Stop blocks in call_once until the tasks are
  // joined, so each return from Stop means they have ended.
  std::call_once(stopOnce_, [this] {
    logger_.Info("power events controller stopping");
    // The signal has to close before the join: the detector ticks until it sees a stop, and
    // waiting first would block for as long as the start context lives. For the same reason Stop
    // must not be called from one of the tasks.
    stopChan_.Close();
    wg_.Wait();
    logger_.Info("power events controller stopped");
  });
  return {};
}

bool PowerEventsController::stopping() const {
  return stopChan_.IsClosed() || ctx_.IsDone();
}

bool PowerEventsController::pauseUntil(std::chrono::steady_clock::time_point deadline) const {
  return !base::WaitAny({&stopChan_, &ctx_.Done()}, deadline);
}

core::RpcReply PowerEventsController::controlRequest(const std::string& method,
                                                     const std::string& source,
                                                     const core::Metadata& metadata,
                                                     const std::string& payload,
                                                     std::chrono::nanoseconds timeout) const {
  return msgBus_->Request(std::string(core::kPluginControlExchange), method, source, metadata,
                          payload, timeout);
}

base::Result<> PowerEventsController::publishAutostart(const std::string& source,
                                                       const core::Metadata& metadata,
                                                       const std::string& payload) {
  if (stopping()) return base::Fail(ErrStopping);
  return msgBus_->Publish(std::string(core::kPluginEventExchange), std::string(kAutostartTopic),
                          source, metadata, payload);
}

void PowerEventsController::UpdateLastResumeCheck() {
  // There is no detector before Start, and the call then has no effect.
  if (timeBasedDetector_) timeBasedDetector_->UpdateLastResumeCheck();
}

// Testing and setting the flag under one lock lets just one of several concurrent sleep signals
// through. The claim lasts until HandleResume clears it, even when the transition ends up stopping
// no plugins. Clearing restartRequired_ here makes the restart depend on this transition alone.
bool PowerEventsController::beginProtectiveTransition(std::string_view kind) {
  base::MutexLock lock(mu_);
  if (transitionActive_) return false;
  transitionActive_ = true;
  restartRequired_ = false;
  suspendType_ = std::string(kind);
  return true;
}

base::Result<> PowerEventsController::beginTransition(std::string_view kind, PowerEventType event,
                                                      logging::Message begun,
                                                      logging::Message duplicate) {
  // A duplicate counts as success. The lock is already released here, so the slow requests in
  // handlePowerEvent do not hold up a resume that needs mu_.
  if (!beginProtectiveTransition(kind)) {
    logger_.Debug(duplicate);
    return {};
  }
  logger_.Info(begun);
  return handlePowerEvent(event);
}

base::Result<> PowerEventsController::HandleSleep() {
  return beginTransition("sleep", Notification::SLEEP, "handling s0 modern standby sleep",
                         "duplicate sleep signal ignored");
}

base::Result<> PowerEventsController::HandleSuspend() {
  return beginTransition("suspend", Notification::SUSPEND, "handling s3 or s4 suspend",
                         "duplicate suspend signal ignored");
}

base::Result<> PowerEventsController::HandleHibernate() {
  return beginTransition("hibernate", Notification::HIBERNATE, "handling s4 hibernate",
                         "duplicate hibernate signal ignored");
}

base::Result<> PowerEventsController::HandleModernStandbyEntry() {
  // Uses the SLEEP event, so it follows the "sleep" settings and the backend sees it as a sleep;
  // only the recorded kind and the log texts differ.
  return beginTransition("modern_standby", Notification::SLEEP, "handling s0 modern standby entry",
                         "duplicate modern standby signal ignored");
}

// Runs the steps before the host sleeps. The notice goes first because it travels through the
// api-gateway plugin, which the stop below may take down.
base::Result<> PowerEventsController::handlePowerEvent(PowerEventType event) {
  const std::string type = eventName(event);
  const std::string key = eventKeyName(event);
  logger_.Info("handling power event", "type", type);

  if (boolPowerEventConfig(logger_, key, "notify_backend", false)) {
    // One attempt with its own time-out, with no wait for the gateway and no retries, as the host
    // is about to sleep. A failure is logged and the stop still goes on.
    if (auto sent = sendBackendNotification(event, options_.pre_transition_timeout); !sent) {
      logging::LogDegradation(logger_, "power event notification not delivered",
                              "backend notification failed before the power transition",
                              "verify api gateway and backend connectivity after resume",
                              "failed to send pre-transition backend notification", sent.error(),
                              "event_type", type);
    } else {
      logger_.Info("backend notification sent", "event_type", type);
    }
  }

  // Leaving here keeps restartRequired_ false, so the resume will not publish autostart for
  // plugins that were never stopped.
  if (!boolPowerEventConfig(logger_, key, "stop_plugins", true)) {
    logger_.Info("plugin stopping disabled for this event type", "event_type", type);
    return {};
  }
  // Another party has already prepared this transition, so no stop is sent from here and no
  // restart is owed by this controller.
  if (auto expected = expectedActionsTransition()) {
    logger_.Info("expected actions transition already prepared", "transition_id",
                 expected->transition_id, "receipt_revision", expected->revision);
    return {};
  }
  // Checked before log forwarding is switched off, since a stopping controller would not switch it
  // on again: HandleResume also gives up when stopping.
  if (stopping()) return {};
  logging::ShutdownLogForwarding();
  logger_.Debug("log forwarding shutdown complete");

  const std::vector<std::string> keep = getKeepRunningPlugins(logger_, key);
  if (!keep.empty()) {
    logger_.Info("keeping plugins running during power event", "plugins",
                 base::gojson::Encode(keep).value_or("[]"), "event_type", type);
  }
  // With "a" and "b" to keep, the payload is {"only":[],"except":["a","b"]}. With none to keep,
  // both arrays are empty but still present.
  base::gojson::Writer writer;
  writer.BeginObject().Key("only").BeginArray().EndArray().Key("except").BeginArray();
  for (const std::string& name : keep)
    writer.String(name);
  writer.EndArray().EndObject();
  auto payload = std::move(writer).Finish();
  if (!payload) {
    logger_.Error("failed to encode payload", "error", payload.error());
    return base::Fail(payload.error());
  }
  // The runtime goes on stopping after the time-out: the request only starts the stop.
  const core::RpcReply reply =
      controlRequest("stop_all_ordered", std::string(kModuleName), {{"suspend", "true"}}, *payload,
                     options_.stop_request_timeout);
  {
    // Set whatever the reply says, because a request that timed out may still stop plugins. Tying
    // this to a good reply would leave them down after the resume.
    base::MutexLock lock(mu_);
    restartRequired_ = true;
  }
  if (!reply.ok()) {
    logger_.Debug("suspend stop request returned while handler continues", "error", reply.error,
                  "event_type", type);
  }
  logger_.Info("suspend stop signaled for power event", "event_type", type);
  return {};
}

// A failed request, malformed data or an inactive transition gives nullopt, and the caller then
// goes on with the ordinary stop.
std::optional<PowerEventsController::ExpectedTransition>
PowerEventsController::expectedActionsTransition() {
  const core::RpcReply reply = controlRequest("expected_host_transition", std::string(kModuleName),
                                              {}, "", options_.expected_transition_timeout);
  if (!reply.ok()) {
    logger_.Debug("expected actions transition query unavailable", "error", reply.error);
    return std::nullopt;
  }
  auto status = base::gojson::Decode(reply.payload);
  // The value() lookups below throw on anything but an object, so valid JSON such as an array or a
  // number is turned into an error first.
  if (status && !status->is_object()) {
    status = base::Fail(base::Error("expected host transition status is not an object"));
  }
  if (!status) {
    logger_.Debug("expected actions transition query returned invalid data", "error",
                  status.error());
    return std::nullopt;
  }
  const auto active = status->value("active", nlohmann::json());
  const auto id = status->value("transition_id", nlohmann::json());
  const auto revision = status->value("revision", nlohmann::json(0));
  // Only a JSON true counts as active; 1 or "true" does not. A missing field reads as null and
  // fails the same checks.
  if (!active.is_boolean() || !active.get<bool>() || !id.is_string() ||
      id.get<std::string>().empty()) {
    return std::nullopt;
  }
  ExpectedTransition expected{id.get<std::string>(), 0};
  // A missing, non-numeric or negative revision stays 0, which also avoids the undefined
  // conversion of a negative double to an unsigned type. A fraction is cut off, so 3.7 becomes 3.
  if (revision.is_number() && revision.get<double>() > 0) {
    expected.revision = static_cast<std::uint64_t>(revision.get<double>());
  }
  return expected;
}

// Ends the active transition. The three fields are read and reset in one locked step, so when two
// resume signals arrive together the second finds nothing active and is ignored as a duplicate.
base::Result<> PowerEventsController::HandleResume() {
  std::string previous;
  bool wasActive = false;
  bool restart = false;
  {
    base::MutexLock lock(mu_);
    previous = std::exchange(suspendType_, "");
    wasActive = std::exchange(transitionActive_, false);
    restart = std::exchange(restartRequired_, false);
  }
  if (!wasActive && previous.empty()) {
    logger_.Debug("duplicate resume signal ignored");
    return {};
  }
  logger_.Info("handling system resume", "previous_state", previous);
  const bool notify =
      boolPowerEventConfig(logger_, eventKeyName(Notification::RESUME), "notify_backend", false);
  // No stop was requested, for example because stop_plugins is off or the transition was expected.
  // Log forwarding was not shut down on those paths either, so only the optional notice remains.
  if (!restart) {
    if (notify) notifyBackend(Notification::RESUME);
    logger_.Debug("resume required no plugin restoration", "previous_state", previous);
    return {};
  }
  if (stopping()) return base::Fail(ErrStopping);
  // Comes before the autostart event so that logs of the restarting plugins can be forwarded.
  logging::ResumeLogForwarding();
  if (timeBasedDetector_) {
    // Tells the detector that this sleep has been handled, so its clock leap is not taken for a
    // missed resume.
    timeBasedDetector_->UpdateLastResumeCheck();
    logger_.Debug("reset backup detector timer due to legitimate resume event");
  }
  logger_.Info("publishing autostart event");
  // Must precede the backend notice. notifyBackend waits for the gateway, and a gateway stopped
  // for the sleep comes back only through this event; the other order could use up the whole
  // gateway deadline.
  if (auto published = publishAutostart(std::string(kModuleName), {}, "power_resume"); !published) {
    logger_.Error("failed to publish autostart event during resume", "error", published.error());
    return published;
  }
  // Blocks the caller through the gateway wait and any retries. Its outcome is only logged and
  // does not change the result of the resume.
  if (notify) notifyBackend(Notification::RESUME);
  logger_.Info("autostart event published for resume");
  return {};
}

base::Result<> PowerEventsController::HandleScreenOff() {
  logger_.Debug("screen turned off");
  // Screen changes leave the transition state and the plugins alone. The notice is off unless
  // configured, and its failure is not returned.
  if (boolPowerEventConfig(logger_, "screen_off", "notify_backend", false)) {
    notifyBackend(Notification::SCREEN_OFF);
  }
  return {};
}

base::Result<> PowerEventsController::HandleScreenOn() {
  logger_.Debug("screen turned on");
  if (boolPowerEventConfig(logger_, "screen_on", "notify_backend", false)) {
    notifyBackend(Notification::SCREEN_ON);
  }
  return {};
}

base::Result<> PowerEventsController::SendPowerActionNotification(
    const std::string& system_action) {
  logger_.Debug("parsing systemaction for notification", "system_action", system_action);
  PowerEventType event = Notification::SUSPEND;
  // The match is a case-sensitive substring search and the first hit wins: "HybridSleep" gives
  // SUSPEND, while a text with both "Sleep" and "Hibernate" gives HIBERNATE. Lower-case "sleep"
  // matches nothing and falls through to the warning, keeping SUSPEND.
  if (system_action.find("Hibernate") != std::string::npos) {
    event = Notification::HIBERNATE;
  } else if (system_action.find("Sleep") != std::string::npos) {
    event = Notification::SUSPEND;
  } else if (system_action.find("Shutdown") != std::string::npos) {
    event = Notification::SHUTDOWN;
  } else {
    logger_.Warn("power action treated as suspend", "reason", "system action is not recognized",
                 "action", "verify the windows power action event payload", "system_action",
                 system_action);
  }
  logger_.Info("sending backend notification", "event_type", eventName(event), "system_action",
               system_action);
  // Makes a single attempt without consulting the notify_backend setting, and hands the result to
  // the caller.
  return sendBackendNotification(event, options_.pre_transition_timeout);
}

base::Result<> PowerEventsController::SendResumeNotification() {
  logger_.Info("sending resume notification to backend");
  // Retries, but neither reads the settings nor waits for the gateway as notifyBackend does.
  return sendBackendNotificationWithRetry(Notification::RESUME);
}

void PowerEventsController::notifyBackend(PowerEventType event) {
  const std::string type = eventName(event);
  logger_.Info("preparing to send backend notification", "event_type", type);
  switch (waitForAPIGateway()) {
    case GatewayWait::kStopped:
      return;
    case GatewayWait::kDeadline:
      logger_.Warn("power event notification skipped", "reason",
                   "api gateway did not become ready before the deadline", "action",
                   "verify api gateway startup and backend connectivity", "event_type", type);
      return;
    case GatewayWait::kReady:
      break;
  }
  auto sent = sendBackendNotificationWithRetry(event);
  // Checked before the result is looked at, so that a send cut short by Stop is not reported as a
  // delivery failure.
  if (stopping()) return;
  if (!sent) {
    logging::LogDegradation(logger_, "power event notification not delivered",
                            "backend notification failed after all retry attempts",
                            "verify api gateway and backend connectivity",
                            "failed to send power event backend notification", sent.error(),
                            "event_type", type);
    return;
  }
  logger_.Info("backend notification sent", "event_type", type);
}

// Asks for the gateway's instance id at fixed intervals until a request succeeds; the id itself is
// not used. With an interval of 2s and a deadline of 5s, probes go out at 2s and 4s, and the third
// wait ends at 5s without a probe.
PowerEventsController::GatewayWait PowerEventsController::waitForAPIGateway() {
  logger_.Debug("waiting for api-gateway to be ready");
  base::MonoClock& clock = base::Monotonic();
  const auto deadline = clock.After(options_.gateway_deadline);
  // The schedule advances from the planned time, not from the end of the request. After a slow
  // request the next probe may already be due and follows at once.
  for (auto probe = clock.After(options_.gateway_probe_interval);;
       probe += options_.gateway_probe_interval) {
    if (!pauseUntil(std::min(probe, deadline))) return GatewayWait::kStopped;
    if (probe >= deadline) break;
    const core::RpcReply reply =
        controlRequest("get_plugin_instance_id", std::string(kModuleName), {},
                       std::string(kGatewayPlugin), options_.gateway_probe_timeout);
    // Stopping takes precedence over a good reply, so the caller does not begin a send.
    if (stopping()) return GatewayWait::kStopped;
    if (reply.ok()) {
      logger_.Debug("api-gateway is ready");
      return GatewayWait::kReady;
    }
    logger_.Debug("api-gateway not ready yet, will retry", "error", reply.error);
  }
  logger_.Debug("api gateway readiness deadline exceeded", "timeout", options_.gateway_deadline);
  return GatewayWait::kDeadline;
}

base::Result<> PowerEventsController::sendBackendNotificationWithRetry(PowerEventType event) {
  const std::string type = eventName(event);
  const base::RetryPolicy policy{.attempts = options_.notify_attempts,
                                 .first_pause = options_.first_retry_pause,
                                 .max_pause = options_.max_retry_pause};
  // Both stop sources are passed in, so a pause between attempts ends as soon as either one fires.
  auto sent = base::Retry(
      policy, {&stopChan_, &ctx_.Done()},
      [&](int attempt) {
        logger_.Debug("attempting backend notification", "event_type", type, "attempt", attempt);
        return sendBackendNotification(event, options_.notify_attempt_timeout);
      },
      [&](int attempt, const base::Error& error, std::optional<std::chrono::nanoseconds>) {
        logger_.Debug("backend notification failed; retrying", "event_type", type, "attempt",
                      attempt, "max_retries", options_.notify_attempts, "error", error);
      });
  if (sent) return {};
  // An interrupted retry is reported as stopping, not as exhausted attempts.
  if (sent.error().stopped) return base::Fail(ErrStopping);
  // Gives only the number of attempts; the cause of a retried failure is in the debug records
  // written above.
  return base::Fail(base::Errorf("failed to send backend notification after {} attempts",
                                 options_.notify_attempts));
}

base::Result<> PowerEventsController::sendBackendNotification(PowerEventType event,
                                                              std::chrono::nanoseconds timeout) {
  logger_.Debug("sending backend notification via api-gateway rpc proxy", "event_type",
                eventName(event), "timeout", timeout);
  if (stopping()) return base::Fail(ErrStopping);
  Notification notice;
  notice.set_event_type(event);
  const auto since_epoch = options_.wall_clock->Now().time_since_epoch();
  // Floor keeps the nanosecond part from going negative, as a protobuf timestamp requires. 12.5s
  // gives 12 and 500000000; a time 0.25s before the epoch gives -1 and 750000000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  notice.mutable_event_timestamp()->set_seconds(seconds.count());
  notice.mutable_event_timestamp()->set_nanos(static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()));
  std::string encoded;
  if (!notice.SerializeToString(&encoded)) {
    return base::Fail(base::Wrap(base::Error("encoding failed"), "failed to marshal proto"));
  }
  // The serialized message is the request payload, and the gateway's method path takes the place
  // of the method name.
  const core::RpcReply reply =
      msgBus_->Request(std::string(core::kApiRpcExchange), std::string(kNotifyMethod),
                       std::string(kModuleName), {}, encoded, timeout);
  if (!reply.ok()) return base::Fail(base::Wrap(*reply.error, "api-gateway RPC proxy failed"));
  return {};
}

}  // namespace belmoric::power_events_controller
