/*
 * Publishes lifecycle events to the message bus and reacts when a plugin becomes ready or stops.
 * The monitoring plugin switches log forwarding on and off, and a change of any plugin is followed
 * by a new health snapshot.
 */
#include "internal/modules/plugin_runtime/plugin_events.h"

#include <string>

#include "internal/logging/log_interceptor.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr std::string_view kMonitoringPlugin = "monitoring";

}  // namespace

void PluginEvents::publishPluginEvent(std::string_view event, const std::string& plugin_id,
                                      const core::Metadata& metadata) const {
  // Without a bus the event is dropped with a warning; the caller is not told, so a stop goes on
  // either way.
  if (!env_.bus) {
    env_.logger.Warn("plugin event publication unavailable", "reason",
                     "message bus is not initialized", "action",
                     "verify plugin runtime initialization");
    return;
  }
  const std::string topic = std::string(event) + "." + plugin_id;
  if (auto published = env_.bus->Publish(std::string(kEventExchange), topic,
                                         std::string(kModuleName), metadata, "");
      !published) {
    env_.logger.Error("failed to publish event", "topic", topic, "error", published.error());
  }
}

void PluginEvents::onPluginReady(const std::string& name, const std::string&) {
  if (name == kMonitoringPlugin) {
    logging::EnableLogForwarding();
    env_.logger.Debug("monitoring plugin ready, log forwarding enabled");
  }
  health_.publishHealthSnapshot();
}

void PluginEvents::onPluginStopped(const std::string& name, const std::string&, const StopReason&) {
  // Forwarding is switched off before the snapshot is published, just as onPluginReady switches it
  // on first.
  if (name == kMonitoringPlugin) logging::DisableLogForwarding();
  health_.publishHealthSnapshot();
}

}  // namespace belmoric::plugin_runtime
