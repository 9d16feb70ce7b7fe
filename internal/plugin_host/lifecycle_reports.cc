/*
 * Turns a plugin's ready, start-failed and drain calls into bus events or a word to the
 * controller, and publishes its heartbeat until the service stops. Each call first passes
 * registration_.Admit, which yields the plugin's name or the status to refuse with. The published
 * events share one exchange and are told apart by a topic prefix before the plugin id; a drain
 * goes to the controller instead. The heartbeat runs as its own task, started by a successful
 * registration, and carries the drop totals of bus_.
 */
#include <chrono>

#include "internal/base/saturating_duration.h"
#include "internal/core/exchanges.h"
#include "internal/plugin_host/plugin_lifecycle.h"

namespace belmoric::plugin_host {
namespace {

constexpr std::string_view kEventExchange = core::kPluginEventExchange;

}  // namespace

namespace pb = ::plugin::v1;

grpc::Status PluginLifecycle::NotifyReady(const CallCredentials& caller,
                                          const pb::NotifyReadyRequest& request) {
  auto name = registration_.Admit(caller, request);
  if (!name) return name.error();
  // Requests to the plugin follow its ready event at once; they need its RPC stream in place.
  if (!rpc_stream_.AwaitNewestSettled(base::Monotonic().After(env_.options.ready_stream_wait))) {
    // Running out of time only delays the ready event, by about ready_stream_wait; it does not
    // fail the call.
    logger_.Warn("plugin ready before its rpc stream was admitted", "reason",
                 "the rpc stream the plugin opened was not admitted in time", "action",
                 "publishing the ready event; requests to the plugin fail until the stream is in "
                 "place",
                 "plugin_name", *name, "waited", env_.options.ready_stream_wait);
  }
  // For a plugin id of "demo.x1" the topic is "ready.demo.x1".
  const std::string topic = "ready." + env_.plugin_id;
  if (auto published =
          env_.bus->Publish(std::string(kEventExchange), topic, env_.plugin_id, {}, {});
      !published) {
    logger_.Error("error publishing ready event for topic", "plugin_name", *name, "topic", topic,
                  "error", published.error());
    // The plugin learns that its event did not go out, whereas a failed heartbeat is only logged.
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "failed to publish ready event: " + published.error().Message());
  }
  logger_.Debug("published notify ready event", "plugin_name", *name, "topic", topic);
  return grpc::Status::OK;
}

grpc::Status PluginLifecycle::NotifyStartFailed(const CallCredentials& caller,
                                                const pb::NotifyStartFailedRequest& request) {
  auto name = registration_.Admit(caller, request);
  if (!name) return name.error();
  // An empty message is replaced, so the event's "error" entry always has text.
  const std::string error_text =
      request.error_message().empty() ? "unspecified start failure" : request.error_message();
  const std::string topic = "startfailed." + env_.plugin_id;
  if (auto published = env_.bus->Publish(std::string(kEventExchange), topic, env_.plugin_id,
                                         {{"error", error_text}}, {});
      !published) {
    logger_.Error("error publishing start failed event for topic", "plugin_name", *name, "topic",
                  topic, "error", published.error());
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "failed to publish start failed event: " + published.error().Message());
  }
  logger_.Debug("published notify start failed event", "plugin_name", *name, "topic", topic,
                "error_msg", error_text);
  return grpc::Status::OK;
}

grpc::Status PluginLifecycle::BeginDrain(const CallCredentials& caller,
                                         const pb::BeginDrainRequest& request) {
  auto name = registration_.Admit(caller, request);
  if (!name) return name.error();
  // The controller and the log both see "unspecified" when the plugin gives no reason.
  const std::string reason = request.reason().empty() ? "unspecified" : request.reason();
  env_.controller->NotifyPluginDraining(env_.plugin_id, reason);
  logger_.Debug("plugin entered drain mode", "plugin_name", *name, "plugin_id", env_.plugin_id,
                "reason", reason);
  return grpc::Status::OK;
}

void PluginLifecycle::pluginHeartbeat() {
  // Looked at even when options.heartbeat_period is set, so a plugin without a positive interval
  // has no heartbeat at all. A period of zero taken from it would also keep the catch-up loop
  // below from ever ending.
  if (heartbeatIntervalSec <= 0) {
    logger_.Info("heartbeat interval invalid", "heartbeat_interval_sec", heartbeatIntervalSec);
    return;
  }
  const std::chrono::nanoseconds period =
      env_.options.heartbeat_period.value_or(base::SaturatingSeconds(heartbeatIntervalSec));
  const std::string topic = "heartbeat." + env_.plugin_id;
  logger_.Debug("starting heartbeat publisher on", "exchange", kEventExchange, "topic", topic,
                "every", period);

  // The first beat comes one full period after the start, not at once.
  auto next = base::Monotonic().After(period);
  for (;;) {
    // One wait does both jobs: it returns true when the service is stopping and false when the
    // beat is due. The deadline is absolute, so time spent publishing does not push later beats
    // back.
    if (env_.stopping.Done().WaitUntil(next)) {
      logger_.Debug("stopping heartbeat publisher", "reason", env_.stopping.Err());
      return;
    }
    // Reading the counters does not reset them: the figures are running totals, and a beat has no
    // metadata as long as nothing was dropped.
    const DropTotals drops = bus_.droppedMessageTotals();
    core::Metadata metadata;
    if (drops.Total() > 0) {
      metadata = {{"dropped_total", std::to_string(drops.Total())},
                  {"dropped_full", std::to_string(drops.full)},
                  {"dropped_cancelled", std::to_string(drops.cancelled)},
                  {"dropped_nilchan", std::to_string(drops.nil_chan)},
                  {"dropped_malformed", std::to_string(drops.malformed)},
                  {"dropped_teardown", std::to_string(drops.teardown)}};
    }
    if (auto published =
            env_.bus->Publish(std::string(kEventExchange), topic, env_.plugin_id, metadata, {});
        !published) {
      // A failed beat does not end the task; the next one is tried at its usual time.
      logger_.Error("failed to publish heartbeat to", "exchange", kEventExchange, "topic", topic,
                    "error", published.error());
    }
    // A beat that took longer than a period skips the ticks it missed instead of catching up.
    const auto now = base::Monotonic().Now();
    // With a period of 10 s, a beat due at 30 s and finished at 52 s moves next through 40 and 50
    // to 60. A tick that falls exactly on now is skipped too.
    next += period;
    while (next <= now)
      next += period;
  }
}

}  // namespace belmoric::plugin_host
