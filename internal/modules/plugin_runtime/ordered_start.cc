/*
 * Starts a list of plugins one after another through the injected start request and reports which
 * started and which failed. The names required by later plugins are worked out first, then the
 * whole list is registered as one sequence, whose end is checked before each start and also cuts a
 * readiness wait short. A plugin's failure goes into the encoded result, not into the reply's
 * error. Names the loop never reaches appear in neither list.
 */
#include "internal/modules/plugin_runtime/ordered_start.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/modules/plugin_runtime/readiness_wait.h"

namespace belmoric::plugin_runtime {

// Walks the list backwards while collecting requirements. For a, b, c where c requires b, the
// result is {b}, {b}, {}: b finds its own name at its position and is waited for, a does not.
std::vector<std::set<std::string>> OrderedStart::buildRemainingRequires(
    const std::vector<std::string>& ordered) {
  std::vector<std::vector<std::string>> required(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // Requirements come from the first version found, whatever version the request names. A plugin
    // without versions adds none.
    auto versions = versions_.findPluginVersions(ordered[i]);
    if (versions && !versions->empty()) required[i] = versions->front().Requires;
  }
  std::vector<std::set<std::string>> remaining(ordered.size());
  std::set<std::string> later;
  // The test comes before the decrement, so the unsigned index runs from size-1 down to 0 and an
  // empty list is skipped.
  for (std::size_t i = ordered.size(); i-- > 0;) {
    // Copied before this plugin's own requirements are added, so that a position sees only those
    // of the plugins after it.
    remaining[i] = later;
    later.insert(required[i].begin(), required[i].end());
  }
  return remaining;
}

void logSequenceEnd(const logging::Logger& logger, const PluginStarts::Sequence& sequence,
                    const std::string& next) {
  if (sequence.expired()) {
    logger.Warn("plugin start sequence abandoned", "reason",
                "the requester stopped waiting before every plugin was started", "action",
                "ask again with a longer request time-out", "next_plugin", next);
  } else {
    logger.Info("plugin start sequence ended by a stop of its plugins", "next_plugin", next);
  }
}

core::RpcReply OrderedStart::startAllOrdered(const AutostartRequest& request,
                                             base::MonoClock::time_point deadline) {
  const auto& names = request.ordered_names;
  env_.logger.Debug("starting autostart sequence", "count", static_cast<std::int64_t>(names.size()),
                    "order", names);
  core::RpcReply reply;
  // An empty list gets the plain text "started", not an encoded result, and begins no sequence.
  if (names.empty()) {
    env_.logger.Debug("no plugins in autostart request");
    reply.payload = "started";
    return reply;
  }
  const auto remaining = buildRemainingRequires(names);
  const auto sequence = starts_.beginSequence(names, deadline);
  AutostartResult result;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (sequence->ended().IsClosed()) {
      logSequenceEnd(env_.logger, *sequence, name);
      break;
    }
    // A running plugin counts as started with no wait for readiness, even if a later one requires
    // it.
    if (table_.isPluginRunning(name)) {
      env_.logger.Debug("plugin already running, skipping", "plugin", name);
      result.started.push_back(name);
      continue;
    }
    core::Metadata metadata{{"fallback", "true"}};
    std::string version;
    if (auto found = request.versions.find(name); found != request.versions.end()) {
      version = found->second;
    }
    // An empty version is treated like a missing one: {"b":""} leaves only the fallback entry in
    // the metadata.
    if (!version.empty()) metadata["version"] = version;
    const bool has_dependents = remaining[i].contains(name);
    bus::socket::SocketPtr events;
    std::optional<base::Error> subscribe_error;
    // The subscription must exist before the start, or a quick plugin's ready event would be lost.
    // The instance identity comes only with the start's reply, so whole topic prefixes are
    // subscribed to and the wait below is given the identity.
    if (has_dependents) {
      auto subscribed =
          env_.bus->Subscribe(std::string(kEventExchange), {"ready.", "startfailed."});
      if (subscribed) {
        events = *subscribed;
      } else {
        env_.logger.Error("autostart: failed to pre-subscribe for plugin readiness", "plugin", name,
                          "error", subscribed.error());
      }
    }
    env_.logger.Debug("autostart: starting plugin", "plugin", name, "version", version);
    auto started = start_(name, metadata, sequence.get());
    if (!started.ok()) {
      closeSocketNonBlocking(env_, std::move(events));
      // Entered before the cause is looked at, so a start cut short by the end of the sequence is
      // listed as failed too.
      result.failed[name] = started.error->Message();
      // Refused or cancelled because the sequence ended: no failure of the plugin's own.
      if (sequence->ended().IsClosed()) {
        logSequenceEnd(env_.logger, *sequence, name);
        break;
      }
      env_.logStartFailure("autostart: plugin failed to start", name, *started.error);
      env_.logger.Info("autostart: stopping sequence due to failure", "failed_plugin", name);
      break;
    }
    const std::string& instance_id = started.payload;
    if (!has_dependents) {
      env_.logger.Debug("autostart: skipping ready wait (no dependents)", "plugin", name,
                        "instance_id", instance_id);
      result.started.push_back(name);
      continue;
    }
    env_.logger.Debug("autostart: waiting for plugin ready (has dependents)", "plugin", name,
                      "instance_id", instance_id);
    // Stays in place when the subscription failed: the plugin then takes the degraded path below
    // and still counts as started.
    base::Result<> ready = base::Fail(base::Error("readiness subscription unavailable"));
    if (events) ready = waitForPluginReadyOnSocket(env_, instance_id, *events, &sequence->ended());
    closeSocketNonBlocking(env_, std::move(events));
    // Only an announced start failure makes the plugin failed. A timeout or an ended sequence
    // falls through, because the instance has been launched.
    if (!ready && base::Is(ready.error(), ErrPluginStartFailed)) {
      result.failed[name] = ready.error().Message();
      env_.logger.Error("autostart: plugin signaled start failure, continuing sequence", "plugin",
                        name, "instance_id", instance_id, "error", ready.error());
      // Reported as failed, it must not run on unseen until shutdown.
      stopper_.stopNotReadyInstance(name, instance_id);
      continue;
    }
    if (!ready && sequence->ended().IsClosed()) {
      // It registered, so it counts as started; the sequence ends before the next plugin.
      env_.logger.Debug("autostart: readiness wait ended with the sequence", "plugin", name,
                        "instance_id", instance_id);
    } else if (!ready) {
      logging::LogDegradation(env_.logger,
                              "autostart proceeding without plugin readiness confirmation",
                              "plugin readiness deadline elapsed",
                              "verify plugin startup health and readiness signaling",
                              "plugin readiness wait failed during autostart", ready.error(),
                              "plugin", name, "instance_id", instance_id);
    } else {
      env_.logger.Debug("autostart: plugin ready signal received", "plugin", name, "instance_id",
                        instance_id);
    }
    // Reached when the plugin is ready, when the wait failed without a start failure, and when the
    // sequence ended during the wait.
    result.started.push_back(name);
  }
  auto encoded = encodeAutostartResult(result);
  // Without an encoded result the requester gets the same plain "started" as for an empty list;
  // the details are then only in the log.
  if (!encoded) {
    env_.logger.Error("failed to encode autostart result", "error", encoded.error());
    reply.payload = "started";
    return reply;
  }
  env_.logger.Debug("autostart sequence complete", "started", result.started, "failed_count",
                    static_cast<std::int64_t>(result.failed.size()));
  reply.payload = std::move(*encoded);
  return reply;
}

}  // namespace belmoric::plugin_runtime
