/*
 * Holds up the agent's exit while plugins stop, by polling the plugin runtime over the bus. Each
 * round sends the same encoded list of names, decodes the answer and either ends or pauses before
 * asking again. The result of the polling only chooses between a debug line and a warning; the
 * caller gets control back in both cases. Time is read from the shared monotonic clock, so changes
 * of the wall clock do not move the deadline.
 */
#include "internal/agent/plugin_monitoring.h"

#include <string>
#include <vector>

#include "internal/agent/agent_logger.h"
#include "internal/base/gojson.h"
#include "internal/base/gojson_members.h"
#include "internal/base/mono_clock.h"
#include "internal/base/signal.h"
#include "internal/core/exchanges.h"

namespace belmoric::agent {
namespace {

// Sent with every status request; the runtime reports on all of its instances whatever it says.
const std::vector<std::string>& monitoredPlugins() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = {"monitoring", "script_executor", "terminal",
                                                 "database", "api_gateway"};
  return names;
}

std::string encodeMonitoredPlugins() {
  base::gojson::Writer writer;
  writer.BeginArray();
  for (const std::string& name : monitoredPlugins())
    writer.String(name);
  writer.EndArray();
  return std::move(writer).Finish().value();
}

// The defaults are the cautious answer: a reply that leaves out all_stopped counts as "not
// stopped" and the polling goes on.
struct PluginStatusReply {
  bool all_stopped = false;
  std::vector<std::string> running_plugins;
};

// An empty field means the document itself is of the wrong type. For a bad list element the kind
// is that of the element, under the name of the list that holds it.
base::Error fieldTypeError(const nlohmann::json& value, std::string_view field,
                           std::string_view type) {
  const std::string_view value_kind = base::gojson::KindName(value);
  if (field.empty()) return base::Errorf("plugin status is a JSON {}, not an {}", value_kind, type);
  return base::Errorf("plugin status member \"{}\" is a JSON {}, not a {}", field, value_kind,
                      type);
}

// Reads the two keys the shutdown looks at; a null member leaves its field as it was.
base::Result<PluginStatusReply> decodePluginStatus(const std::string& payload) {
  auto document = base::gojson::Decode(payload);
  if (!document) return base::Fail(document.error());
  PluginStatusReply reply;
  // A null document is no error: it yields the defaults, so the phase waits and asks again.
  if (document->is_null()) return reply;
  if (!document->is_object()) return base::Fail(fieldTypeError(*document, "", "object"));
  if (auto it = document->find("all_stopped"); it != document->end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(fieldTypeError(*it, "all_stopped", "boolean"));
    reply.all_stopped = it->get<bool>();
  }
  if (auto it = document->find("running_plugins"); it != document->end() && !it->is_null()) {
    if (!it->is_array()) {
      return base::Fail(fieldTypeError(*it, "running_plugins", "list"));
    }
    // The names are only logged, yet one that is not a string fails the whole reply:
    // {"all_stopped":true,"running_plugins":[1]} ends the wait with the warning although
    // all_stopped is true.
    for (const nlohmann::json& name : *it) {
      if (!name.is_string()) {
        return base::Fail(fieldTypeError(name, "running_plugins", "string"));
      }
      reply.running_plugins.push_back(name.get<std::string>());
    }
  }
  return reply;
}

// kTimedOut also stands for a failed request and an unreadable answer.
enum class Outcome { kStopped, kTimedOut };

Outcome waitForPlugins(core::MessageBus& bus, const PluginMonitoringTimings& timings) {
  const logging::Logger& log = agentLogger();
  const std::string payload = encodeMonitoredPlugins();
  base::MonoClock& clock = base::Monotonic();
  const auto deadline = clock.After(timings.overall);
  // The deadline is tested only here, so a round begun before it runs to its end. With the default
  // timings a request sent just before 60 s may take 4.5 s and be followed by a 5 s pause, which
  // ends the phase near 69.5 s.
  while (clock.Now() < deadline) {
    log.Debug("checking status of plugins", "plugins", monitoredPlugins());
    core::RpcReply reply =
        bus.Request(std::string(core::kPluginControlExchange), "are_plugins_stopped", "core", {},
                    payload, timings.request_timeout);
    if (!reply.ok()) {
      log.Debug("error checking plugin status", "error", reply.error);
      return Outcome::kTimedOut;
    }
    auto status = decodePluginStatus(reply.payload);
    if (!status) {
      log.Debug("error parsing plugin status response", "error", status.error());
      return Outcome::kTimedOut;
    }
    if (status->all_stopped) {
      log.Debug("all monitored plugins have stopped");
      return Outcome::kStopped;
    }
    log.Debug("waiting for plugins to stop", "check_interval", timings.check_interval,
              "running_plugins", status->running_plugins);
    // No signal is passed that could cut the pause short; it lasts the full interval even when the
    // deadline falls within it.
    base::WaitAny({}, clock.After(timings.check_interval));
  }
  return Outcome::kTimedOut;
}

}  // namespace

void handlePluginMonitoringDuringShutdown(core::MessageBus& bus,
                                          const PluginMonitoringTimings& timings) {
  agentLogger().Debug("observing plugin shutdown before final agent exit");
  if (waitForPlugins(bus, timings) == Outcome::kStopped) {
    agentLogger().Debug("all monitored plugins stopped, agent exiting cleanly");
    return;
  }
  // The timeout attribute is the configured wait, not the time spent: a failed first request
  // reports the full value as well.
  agentLogger().Warn("timeout waiting for plugins to stop, forcing agent exit", "reason",
                     "one or more monitored plugins did not stop before the shutdown deadline",
                     "action", "agent exit continues; inspect plugin shutdown diagnostics",
                     "timeout", timings.overall);
}

}  // namespace belmoric::agent
