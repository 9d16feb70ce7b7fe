/*
 * Answers the control requests that start, stop and query plugins. handleRpcRequest picks a
 * handler by method name; single and filtered starts run through starts_, while stops go to the
 * stopper one by one or to the parallel stop. The bulk stops share one order of calls: cancel
 * pending restarts, take a hold on starts, stop the instances, cancel restarts again. Queries are
 * answered from the instance table, the restart scheduler and the host transition coordinator, or
 * passed on to queries_.
 */
#include "internal/modules/plugin_runtime/control_handlers.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/go_quote.h"
#include "internal/base/gojson.h"
#include "internal/base/mono_clock.h"
#include "internal/base/one_shot.h"
#include "internal/modules/plugin_runtime/control_records.h"
#include "internal/modules/plugin_runtime/control_reply.h"
#include "internal/shared/errors.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr std::string_view kPowerEventsCaller = "agent-core:power-events";
// The "reason" of the "restart.cancelled" of a restart that a stop of its plugin ended.
constexpr const char* kRestartCancelledByStop = "stopped";

// A missing key reads as an empty string and cannot be told from a key set to nothing. An absent
// "version" thus means no particular version, and an absent "fallback" or "suspend" means no.
std::string MetadataValue(const core::Metadata& metadata, const char* key) {
  auto found = metadata.find(key);
  return found == metadata.end() ? std::string() : found->second;
}

}  // namespace

// ordered_ starts plugins through the callback below, so they pass the same checks as a single
// "start" request, with their sequence added. The callback keeps `this`, so the object must stay
// at its address for as long as ordered_ can call it.
ControlHandlers::ControlHandlers(RuntimeEnv& env, const RuntimeSettings& settings,
                                 const PluginVersions& versions, const InstanceTable& table,
                                 PluginStarts& starts, PluginLauncher& launcher,
                                 PluginStopper& stopper, ParallelStop& parallel,
                                 RestartScheduler& restarts, WorkloadStates& workloads,
                                 PendingUpgrades& pending, HealthPublisher& health,
                                 hostTransitionRequests& host_transitions)
    : env_(env),
      settings_(settings),
      table_(table),
      starts_(starts),
      launcher_(launcher),
      stopper_(stopper),
      parallel_(parallel),
      restarts_(restarts),
      workloads_(workloads),
      hostTransitions_(host_transitions),
      ordered_(env, versions, table, starts, stopper,
               [this](const std::string& name, const core::Metadata& metadata,
                      const PluginStarts::Sequence* sequence) {
                 return handlePluginStartRequest(name, metadata, sequence);
               }),
      queries_(table, workloads, pending, health) {}

// Builds the reply from the running instances alone. With "a.1" running, all_stopped is false and
// running_plugins holds "a.1"; with none, all_stopped is true and running_plugins is empty.
// stopped_plugins is an empty array in either case.
base::Result<std::string> pluginsStoppedReply(const std::vector<std::string>& running) {
  base::gojson::Writer out;
  out.BeginObject().Key("all_stopped").Bool(running.empty());
  out.Key("stopped_plugins").BeginArray().EndArray();
  out.Key("running_plugins").BeginArray();
  for (const std::string& identity : running)
    out.String(identity);
  out.EndArray().EndObject();
  auto text = std::move(out).Finish();
  if (!text) return base::Fail(base::Wrap(text.error(), "failed to marshal plugin status"));
  return text;
}

// The payload has no common format: it is a plugin name for "start", an instance id for "stop" and
// a filter for "stop_all_ordered", and each handler reads it for itself. The caller matters to the
// ordered start, for its deadline, and to the host transition query, for its permission; the
// exchange is only logged.
core::RpcReply ControlHandlers::handleRpcRequest(const std::string& exchange,
                                                 const std::string& method,
                                                 const std::string& caller,
                                                 const core::Metadata& metadata,
                                                 const std::string& payload) {
  env_.logger.Debug("handling rpc request", "exchange", exchange, "method", method, "caller",
                    caller);
  if (method == "start") return handlePluginStartRequest(payload, metadata);
  if (method == "stop") return handlePluginStopRequest(payload);
  if (method == "stop_all_ordered") return handleStopAllOrderedRequest(payload, metadata);
  if (method == "start_all_ordered") {
    return handleStartAllOrderedRequest(payload, requestDeadline(caller));
  }
  if (method == "are_plugins_stopped") return handleArePluginsStoppedRequest();
  if (method == "get_plugin_instance_id") return handleGetPluginInstanceIDRequest(payload);
  if (method == "is_restart_scheduled") return handleIsRestartScheduledRequest(payload);
  if (method == "expected_host_transition") return handleExpectedHostTransitionRequest(caller);
  if (method == "get_workload_state") return queries_.handleGetWorkloadStateRequest(payload);
  if (method == "get_running_plugins") return queries_.handleGetRunningPluginsRequest();
  if (method == "set_pending_upgrade") return queries_.handleSetPendingUpgradeRequest(payload);
  if (method == "clear_pending_upgrade") return queries_.handleClearPendingUpgradeRequest(payload);
  env_.logger.Debug("unknown method topic", "method", method, "exchange", exchange);
  return ControlFailure(base::Errorf("unknown method topic: {}", method));
}

core::RpcReply ControlHandlers::handleArePluginsStoppedRequest() {
  const std::vector<std::string> running = table_.runningInstanceIDs();
  env_.logger.Debug("checking plugin status", "all_stopped", running.empty(), "running_count",
                    static_cast<std::int64_t>(running.size()), "running_plugins", running);
  auto status = pluginsStoppedReply(running);
  if (!status) {
    env_.logger.Error("failed to encode plugin status response", "error", status.error());
    return ControlFailure(status.error());
  }
  core::RpcReply reply;
  reply.payload = std::move(*status);
  return reply;
}

// The caller counts as a plugin when the table knows it as an instance id. With a time-out of 30 s
// its deadline is 30 s after this call; for other callers time_point::max() stands for no
// deadline.
base::MonoClock::time_point ControlHandlers::requestDeadline(const std::string& caller) const {
  // A plugin's request comes through its own plugin host service, which the runtime gave the
  // time-out of every request it makes; the agent's own requesters do not say theirs.
  if (!table_.find(caller)) return base::MonoClock::time_point::max();
  return base::Monotonic().After(env_.options.service_options.plugin_request_timeout);
}

// Takes two kinds of payload. One that parses as an autostart request carries its own order and
// goes to ordered_; anything else is read as a filter over the known plugins, and an empty payload
// selects them all. The filtered path answers "started" when its pass is over, also when a plugin
// failed to start.
core::RpcReply ControlHandlers::handleStartAllOrderedRequest(const std::string& payload,
                                                             base::MonoClock::time_point deadline) {
  if (auto ordered = parseAutostartRequest(payload)) {
    env_.logger.Debug("received autostart request", "count",
                      static_cast<std::int64_t>(ordered->ordered_names.size()));
    return ordered_.startAllOrdered(*ordered, deadline);
  }
  PluginListRequest request;
  if (!payload.empty()) {
    if (auto failure = decodePluginListRequest(payload, request)) {
      logging::LogDegradation(env_.logger, "plugin start request used default filters",
                              "request payload is invalid",
                              "inspect the plugin start request publisher",
                              "failed to parse plugin start request payload", failure);
    }
  }
  const std::vector<std::string> names = filterPluginList(request.only, request.except);
  if (!request.except.empty())
    env_.logger.Info("excluding plugins from start", "plugins", request.except);
  env_.logger.Debug("plugins to start", "count", static_cast<std::int64_t>(names.size()), "plugins",
                    names);
  if (names.empty()) env_.logger.Debug("no plugins to start");
  const auto sequence = starts_.beginSequence(names, deadline);
  for (const std::string& name : names) {
    if (sequence->ended().IsClosed()) {
      logSequenceEnd(env_.logger, *sequence, name);
      break;
    }
    // A plugin that already runs is skipped and is no failure here, unlike in a single start
    // request.
    if (table_.isPluginRunning(name)) {
      env_.logger.Debug("plugin already running, skipping", "plugin", name);
      continue;
    }
    const PluginStarts::Ask ask{.version = "", .join = true, .sequence = sequence.get()};
    auto started = starts_.start(name, ask, [&](const base::Signal& cancelled) {
      return launcher_.startPluginUnlessRunning(name, cancelled);
    });
    // One failed start does not keep the rest from being tried. Once the sequence has ended, a
    // failure may come from that end, so it is not logged as a start failure.
    if (!started && !sequence->ended().IsClosed()) {
      env_.logStartFailure("failed to start plugin", name, started.error());
    }
  }
  env_.logger.Info("plugins started", "count", static_cast<std::int64_t>(names.size()));
  core::RpcReply reply;
  reply.payload = "started";
  return reply;
}

// The base is the table's start order, or the configured list while that order is empty. The
// result keeps the base's order, and a name the base lacks is left out silently. `except` wins
// over `only`: with base a, b, c, `only` c, a, x and `except` a, the result is c. An empty `only`
// keeps each name that `except` does not list.
std::vector<std::string> ControlHandlers::filterPluginList(
    const std::vector<std::string>& only, const std::vector<std::string>& except) const {
  std::vector<std::string> base = table_.pluginStartOrder();
  if (base.empty() && env_.agent_config) base = env_.agent_config->GetPlugins();
  auto contains = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::vector<std::string> kept;
  for (const std::string& name : base) {
    if (!only.empty() && !contains(only, name)) continue;
    if (contains(except, name)) continue;
    kept.push_back(name);
  }
  return kept;
}

// The payload is the plain plugin name; version and fallback come from the metadata, where
// fallback counts only as the exact text "true". `sequence` ties the start to the ordered start
// that asked for it.
core::RpcReply ControlHandlers::handlePluginStartRequest(const std::string& payload,
                                                         const core::Metadata& metadata,
                                                         const PluginStarts::Sequence* sequence) {
  if (!env_.rpc_manager) {
    env_.logger.Error("cannot handle start request", "error",
                      "RpcManager dependency was not injected");
    return ControlFailure(RpcManagerMissing());
  }
  if (payload.empty()) {
    env_.logger.Debug("received empty plugin name in start request");
    return ControlFailure(shared::ErrInvalidInput);
  }
  const std::string& name = payload;
  const std::string version = MetadataValue(metadata, "version");
  const bool fallback = MetadataValue(metadata, "fallback") == "true";
  env_.logger.Debug("handling start request for plugin", "plugin", name);
  env_.logger.Debug("start options", "plugin", name, "version", version, "fallback", fallback);

  // Another start of the plugin asked meanwhile waits for this one and, when it asks for the
  // same, gets its answer.
  const PluginStarts::Ask ask{.version = version, .join = true, .sequence = sequence};
  auto started = starts_.start(name, ask, [&](const base::Signal& cancelled) {
    return startOneVersion(name, version, fallback, metadata, cancelled);
  });
  if (!started) return ControlFailure(started.error());
  env_.logger.Debug("started plugin", "plugin", name, "id", *started);
  return ControlReply(*started);
}

// Runs as the body of a start in starts_. A running plugin is replaced only by another version:
// with 1.2 running, a request for no version or for 1.2 fails, and one for 1.3 stops the instance
// and then starts 1.3.
base::Result<std::string> ControlHandlers::startOneVersion(const std::string& name,
                                                           const std::string& version,
                                                           bool fallback,
                                                           const core::Metadata& metadata,
                                                           const base::Signal& cancelled) {
  if (auto running = table_.isPluginRunning(name)) {
    if (version.empty()) return base::Fail(base::Errorf("plugin {} is already running", name));
    if (running->Version == version) {
      return base::Fail(
          base::Errorf("plugin {} is already running with version {}", name, version));
    }
    env_.logger.Info("stopping current plugin instance to start with different version",
                     "current_version", running->Version, "new_version", version);
    // When this stop fails the new version is not started, as the old instance may still be
    // running and the two would run side by side.
    if (auto stopped = stopper_.stopPluginDetailed(running->InstanceID, "upgrade"); !stopped) {
      return base::Fail(
          base::Errorf("failed to stop current plugin instance: {}", stopped.error().Message()));
    }
  }
  auto started = launcher_.startPluginWithVersion(name, version, fallback, metadata, cancelled);
  if (!started && !cancelled.IsClosed()) {
    env_.logStartFailure("failed to start plugin", name, started.error());
  }
  return started;
}

// The payload is an instance id, not a plugin name. An id that is neither in the table nor
// awaiting a restart still goes to the stopper, whose result decides the reply.
core::RpcReply ControlHandlers::handlePluginStopRequest(const std::string& payload) {
  if (payload.empty()) {
    env_.logger.Debug("received empty plugin id in stop request");
    return ControlFailure(shared::ErrInvalidInput);
  }
  env_.logger.Debug("handling stop request for plugin id", "plugin_id", payload);
  // Looked up before the stop because the plugin name is needed afterwards to cancel restarts,
  // when the table may no longer hold the instance.
  const auto inst = table_.find(payload);
  if (!inst) {
    // An instance that crashed and awaits its restart: the restart is all that is left of it.
    if (auto name = restarts_.pendingRestartOf(payload)) {
      // Besides cancelling the restart, the sequential stop also ends an instance that the restart
      // may have started in the meantime.
      handleStopPluginsSequential({*name});
      env_.logger.Debug("stopped plugin id", "plugin_id", payload);
      return ControlReply("stopped");
    }
  }
  auto stopped = stopper_.stopPluginDetailed(payload, "shutdown");
  // Also after a failed stop: the plugin was asked to go, and no restart brings it back.
  if (inst) restarts_.cancelPendingRestarts({inst->PluginName}, kRestartCancelledByStop);
  if (!stopped) {
    env_.logger.Error("failed to stop plugin id", "plugin_id", payload, "error", stopped.error());
    return ControlFailure(stopped.error());
  }
  env_.logger.Debug("stopped plugin id", "plugin_id", payload);
  return ControlReply("stopped");
}

// A payload that cannot be decoded is logged and does not prevent the shutdown. Both ways of
// stopping return nothing, so "stopped" tells that the pass is over; a stop that failed or timed
// out in the sequential way shows in the log alone.
core::RpcReply ControlHandlers::handleStopAllOrderedRequest(const std::string& payload,
                                                            const core::Metadata& metadata) {
  env_.logger.Info("stopping plugins");
  PluginListRequest request;
  if (!payload.empty()) {
    if (auto failure = decodePluginListRequest(payload, request)) {
      logging::LogDegradation(env_.logger, "plugin stop request used default filters",
                              "request payload is invalid",
                              "inspect the plugin stop request publisher",
                              "failed to parse plugin stop request payload", failure);
    }
  }
  const std::vector<std::string> names = filterPluginList(request.only, request.except);
  if (!request.except.empty())
    env_.logger.Info("keeping plugins running", "plugins", request.except);
  env_.logger.Info("plugins to stop", "plugins", names);
  if (MetadataValue(metadata, "suspend") == "true") {
    env_.logger.Info("suspend-triggered shutdown, using parallel fast shutdown");
    handleStopPluginsParallel(names);
  } else {
    env_.logger.Info("normal shutdown, using sequential ordered shutdown");
    handleStopPluginsSequential(names);
  }
  return ControlReply("stopped");
}

void ControlHandlers::handleStopPluginsSequential(const std::vector<std::string>& names) {
  if (names.empty()) {
    env_.logger.Debug("no plugins to stop");
    return;
  }
  // None of the plugins starts while they are stopped, and none of those starting is left
  // behind: the stop answers only once nothing of them runs. What a start sequence of theirs was
  // starting meanwhile, the latest start of all, is stopped first. A restart that is pending
  // would bring one back after the answer: it is cancelled before the hold, so that one coming
  // due meanwhile does not fail against it, and once more at the end, for an exit that was seen
  // before the stop and whose restart was scheduled while it ran.
  restarts_.cancelPendingRestarts(names, kRestartCancelledByStop);
  // The hold lives to the end of the function, past the last cancelling of restarts. From here on
  // held.names() is used instead of `names`, since it can also cover what a start sequence was
  // starting.
  const PluginStarts::StopHold held = starts_.holdForStop(names);
  workloads_.awaitWorkloadGraceForStopAll(held.names());
  // Held names a, b, c are stopped as c, b, a, so that a plugin goes before those that were
  // started ahead of it.
  std::vector<std::string> order(held.names().rbegin(), held.names().rend());
  env_.logger.Debug("stopping plugins in reverse order", "order", order);
  for (const std::string& name : order) {
    // Every instance of the name: one whose start the hold cancelled may be there beside another.
    const auto instances = table_.instancesOf({name});
    if (instances.empty()) env_.logger.Debug("plugin not running, skipping", "plugin", name);
    for (const auto& inst : instances)
      stopInOrder(name, inst->InstanceID);
  }
  restarts_.cancelPendingRestarts(held.names(), kRestartCancelledByStop);
  env_.logger.Info("plugins stopped in reverse order");
}

// Waits for the stop no longer than ordered_stop_timeout. A time-out or a failure is logged and
// goes no further, so one stuck plugin does not keep the others from being stopped.
void ControlHandlers::stopInOrder(const std::string& name, const std::string& id) {
  env_.logger.Info("stopping plugin in order", "plugin", name, "instance_id", id);
  // The stop runs on a task of the runtime, so that one that outlives the wait still ends and is
  // joined; its late result is dropped with the slot.
  auto outcome = std::make_shared<base::OneShot<std::optional<base::Error>>>();
  env_.tasks.Go("ordered-stop", [this, id, outcome] {
    auto stopped = stopper_.stopPluginDetailed(id, "shutdown");
    outcome->TryPut(stopped ? std::nullopt : std::optional(stopped.error()));
  });
  // Two optionals are nested here: an empty outer one is a time-out, an empty inner one is a stop
  // that succeeded, and a filled inner one is the error of a stop that failed.
  auto result = outcome->WaitFor(env_.options.ordered_stop_timeout);
  if (!result) {
    env_.logger.Error("plugin stop timed out, continuing to next plugin", "plugin", name,
                      "instance_id", id);
  } else if (*result) {
    env_.logger.Error("failed to stop plugin", "plugin", name, "instance_id", id, "error",
                      **result);
  }
}

void ControlHandlers::handleStopPluginsParallel(const std::vector<std::string>& names) {
  const auto began = base::Monotonic().Now();
  env_.logger.Info("starting parallel shutdown", "count", static_cast<std::int64_t>(names.size()));
  // As in the sequential stop; an instance whose start the hold cancelled is stopped here too.
  restarts_.cancelPendingRestarts(names, kRestartCancelledByStop);
  const PluginStarts::StopHold held = starts_.holdForStop(names);
  // These are the names to stop, not a record of what has stopped. The set drops their order,
  // which a parallel stop does not use.
  const std::set<std::string> stopped(held.names().begin(), held.names().end());
  const bool any_running = std::any_of(
      stopped.begin(), stopped.end(),
      [this](const std::string& name) { return table_.isPluginRunning(name) != nullptr; });
  if (!any_running) {
    // A restart may have been scheduled since the first cancelling, so it is cancelled again even
    // when there is nothing to stop.
    restarts_.cancelPendingRestarts(held.names(), kRestartCancelledByStop);
    env_.logger.Info("no plugins to stop");
    return;
  }
  parallel_.stopPluginsParallel(stopped);
  restarts_.cancelPendingRestarts(held.names(), kRestartCancelledByStop);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Monotonic().Now() - began);
  env_.logger.Info("parallel shutdown complete", "total_ms",
                   static_cast<std::int64_t>(elapsed.count()));
}

// Goes from a plugin name to the id of its running instance, with the version added as metadata. A
// plugin that does not run gets a failure, not an empty id.
core::RpcReply ControlHandlers::handleGetPluginInstanceIDRequest(const std::string& payload) {
  if (payload.empty()) return ControlFailure(shared::ErrInvalidInput);
  auto inst = table_.isPluginRunning(payload);
  if (!inst) return ControlFailure(shared::ErrPluginExecutableNotFound);
  core::RpcReply reply = ControlReply(inst->InstanceID);
  reply.metadata["version"] = inst->Version;
  return reply;
}

// A plugin without a scheduled restart gets the answer "false", not a failure; only an empty name
// fails.
core::RpcReply ControlHandlers::handleIsRestartScheduledRequest(const std::string& payload) {
  if (payload.empty()) return ControlFailure(shared::ErrInvalidInput);
  return ControlReply(restarts_.restartScheduled(payload) ? "true" : "false");
}

// The caller is compared before the coordinator is asked, so a refused caller is told nothing
// about a transition.
core::RpcReply ControlHandlers::handleExpectedHostTransitionRequest(const std::string& caller) {
  if (caller != kPowerEventsCaller) {
    return ControlFailure(
        base::Errorf("unauthorized expected host transition caller {}", base::GoQuote(caller)));
  }
  // These values stay as they are when there is no coordinator or it expects nothing. The reply
  // then says inactive, with an empty id and revision 0, instead of being a failure.
  bool active = false;
  std::string transition_id;
  std::uint64_t revision = 0;
  if (auto coordinator = hostTransitions_.existingHostTransitionCoordinator()) {
    if (auto expected = coordinator->Expected()) {
      active = true;
      transition_id = expected->identity.transition_id();
      revision = expected->revision;
    }
  }
  auto encoded = encodeExpectedHostTransitionReply(active, transition_id, revision);
  if (!encoded) {
    return ControlFailure(base::Wrap(encoded.error(), "encode expected host transition status"));
  }
  return ControlReply(std::move(*encoded));
}

}  // namespace belmoric::plugin_runtime
