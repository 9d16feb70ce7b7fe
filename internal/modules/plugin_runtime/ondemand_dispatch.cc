/*
 * Commands pass from a bus subscription through a bounded queue to worker tasks, which parse each
 * frame and forward it to the control exchange of the plugin its topic names. When no routable
 * instance exists, the first worker to list the plugin's name in waitingForStart_ runs or joins
 * the start. Commands that arrive meanwhile are parked under that name, up to a bound, and the
 * same worker forwards or drops them once the start has ended. One dispatcher task fills the queue
 * and closes it when it ends. A command that fails is logged and dropped.
 */
#include "internal/modules/plugin_runtime/ondemand_dispatch.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/go_quote.h"
#include "internal/bus/saferecv/receive_loop.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/modules/plugin_runtime/readiness_wait.h"

namespace belmoric::plugin_runtime {

// "run_demo" gives the method "run", the plugin "demo" and the exchange "demo.v1.control".
// "_demo", "run_" and "run_my_demo" are refused, so neither a method nor a plugin name reached
// this way can contain an underscore.
base::Result<PluginRoute> ParseTopic(std::string_view topic) {
  if (topic.empty()) return base::Fail(base::Error("topic cannot be empty"));
  const std::size_t underscore = topic.find('_');
  if (underscore == std::string_view::npos || underscore == 0 || underscore == topic.size() - 1) {
    return base::Fail(base::Errorf("invalid topic format {}", base::GoQuote(topic)));
  }
  // A second underscore would leave open where the method ends, so the topic is refused rather
  // than split at the first one.
  if (topic.find('_', underscore + 1) != std::string_view::npos) {
    return base::Fail(
        base::Errorf("invalid topic format {}: multiple underscores", base::GoQuote(topic)));
  }
  PluginRoute route;
  route.Method = std::string(topic.substr(0, underscore));
  route.PluginName = std::string(topic.substr(underscore + 1));
  route.Exchange = route.PluginName + ".v1.control";
  return route;
}

// Apart from the queue, the members set here are references, so the arguments must outlive the
// dispatcher. A configured capacity of 0 still gives a queue of one slot.
OnDemandDispatcher::OnDemandDispatcher(RuntimeEnv& env, const RuntimeSettings& settings,
                                       const InstanceTable& table, PluginStarts& starts,
                                       PluginLauncher& launcher, PluginStopper& stopper)
    : env_(env),
      settings_(settings),
      table_(table),
      starts_(starts),
      launcher_(launcher),
      stopper_(stopper),
      onDemandQueue_(std::max<std::size_t>(1, env.options.ondemand_queue_capacity)) {}

// The tasks capture `this`, so the dispatcher must outlive them. At least one worker runs even
// when 0 are configured. The workers wait without a deadline and watch only the module's stop; the
// end of `ctx` reaches them through processMessages, which closes the queue.
void OnDemandDispatcher::startOnDemandDispatch(const base::Context& ctx) {
  const std::size_t workers = std::max<std::size_t>(1, env_.options.ondemand_workers);
  for (std::size_t i = 0; i < workers; ++i) {
    env_.tasks.Go("ondemand-worker", [this] {
      while (auto frame =
                 onDemandQueue_.PopUntil(base::MonoClock::time_point::max(), env_.module_stop))
        handleMessage(*frame);
    });
  }
  // `ctx` is captured by copy because the task can run after this call has returned.
  env_.tasks.Go("ondemand-dispatcher", [this, ctx] { processMessages(ctx); });
}

void OnDemandDispatcher::processMessages(const base::Context& ctx) {
  auto subscribed = env_.bus->Subscribe(std::string(core::kApiOnDemandExchange), {""});
  if (!subscribed) {
    env_.logger.Error("failed to subscribe to on-demand exchange", "error", subscribed.error());
    // This task is the only one that fills the queue, so without a subscription no frame will come
    // for the workers to wait for.
    onDemandQueue_.Close();
    return;
  }
  bus::socket::SocketPtr socket = *subscribed;
  env_.logger.Debug("on-demand handler ready", "exchange", core::kApiOnDemandExchange);
  bus::saferecv::ReceiveHandlers handlers;
  // A full queue holds the frame here, so that further ones wait in the subscription, whose own
  // bound then drops what a flood of commands brings.
  handlers.on_frame = [this](const bus::socket::Message& frame) {
    // The push has no deadline, so a full queue blocks the receive loop here. A push that fails
    // ends the loop, and its frame is not handled.
    if (!onDemandQueue_.PushUntil(frame, base::MonoClock::time_point::max(), env_.module_stop)) {
      return bus::saferecv::Next::kEnd;
    }
    return bus::saferecv::Next::kReceive;
  };
  // A receive error is logged and does not end the loop.
  handlers.on_error = [this](const base::Error& error) {
    env_.logger.Error("error receiving message", "error", error);
    return bus::saferecv::Next::kReceive;
  };
  (void)bus::saferecv::ReceiveLoop(*socket, {&env_.module_stop, &ctx.Done()}, handlers);
  // The loop's own result is discarded, so the reason for its end is read from the signals. The
  // module's stop is named when both have closed.
  if (env_.module_stop.IsClosed()) {
    env_.logger.Debug("received stop signal, exiting message processing loop");
  } else if (ctx.Done().IsClosed()) {
    env_.logger.Debug("module context cancelled, exiting message processing loop");
  }
  // Closed before the socket is given up, so the workers learn that no more frames will come.
  onDemandQueue_.Close();
  closeSocketNonBlocking(env_, std::move(socket));
}

// Runs on a worker and holds it until the command has been rejected, forwarded, parked or dropped.
// A frame is the topic, a newline and the envelope: 50 bytes with the topic "run_demo" leave 50 -
// 8 - 1 = 41 for the envelope.
void OnDemandDispatcher::handleMessage(const bus::socket::Message& message) {
  const std::string_view bytes = message.view();
  // The envelope size below takes one byte off for the newline, so a frame without one has to be
  // turned away first.
  if (bytes.find('\n') == std::string_view::npos) {
    env_.logger.Warn("on-demand message rejected", "reason", "message framing separator is missing",
                     "action", "inspect the on-demand message publisher", "message_length",
                     static_cast<std::int64_t>(bytes.size()));
    return;
  }
  const std::string_view topic = bus::v1::FrameTopic(bytes);
  const auto envelope_size = static_cast<std::int64_t>(bytes.size() - topic.size() - 1);
  auto frame = bus::v1::ParseFrame(message);
  if (!frame) {
    logging::LogDegradation(
        env_.logger, "on-demand message rejected", "message envelope is invalid",
        "inspect the on-demand message publisher", "failed to parse on-demand message envelope",
        frame.error(), "topic", topic, "envelope_size", envelope_size);
    return;
  }
  auto route = ParseTopic(frame->topic);
  if (!route) {
    logging::LogDegradation(env_.logger, "on-demand message rejected", "message topic is invalid",
                            "inspect the on-demand message publisher",
                            "failed to parse on-demand message topic", route.error(), "topic",
                            topic);
    return;
  }
  const bus::v1::Envelope& envelope = frame->envelope;
  env_.logger.Debug("routing message", "topic", topic, "plugin", route->PluginName, "exchange",
                    route->Exchange, "method", route->Method, "payload_size",
                    static_cast<std::int64_t>(envelope.payload().size()), "envelope_size",
                    envelope_size);
  // This empties `route`; from here on only command.route may be read.
  OnDemandCommand command{.route = std::move(*route), .payload = envelope.payload()};
  // The publisher's metadata goes in first, so the assignments that follow replace entries it sent
  // under the same keys.
  command.metadata.insert(envelope.metadata().begin(), envelope.metadata().end());
  command.metadata["bus_topic"] = frame->topic;
  command.metadata["bus_source"] = envelope.source();
  command.metadata["bus_timestamp_ms"] = std::to_string(envelope.timestamp());
  command.metadata["router_module"] = std::string(kModuleName);

  // The command may have been moved from by the time this returns. It is still whole when the call
  // fails or says kForwardNow, the two cases in which it is read below; after kHandedOver it must
  // not be touched.
  auto fate = ensurePluginRunning(command);
  if (!fate) {
    env_.logger.Error("failed to ensure plugin is running", "plugin", command.route.PluginName,
                      "error", fate.error());
    return;
  }
  if (*fate == CommandFate::kForwardNow) deliverOnDemandCommand(command);
}

// A failed forward is logged and not tried again.
void OnDemandDispatcher::deliverOnDemandCommand(const OnDemandCommand& command) {
  if (auto forwarded = forwardCommand(command.route, command.payload, command.metadata);
      !forwarded) {
    env_.logger.Error("failed to forward command", "plugin", command.route.PluginName, "method",
                      command.route.Method, "error", forwarded.error());
    return;
  }
  env_.logger.Debug("successfully routed and forwarded message", "plugin", command.route.PluginName,
                    "method", command.route.Method);
}

// The request occupies the calling worker until a reply comes or forward_timeout runs out. Only
// the reply's success is looked at; its content is not passed on.
base::Result<> OnDemandDispatcher::forwardCommand(const PluginRoute& route,
                                                  const std::string& payload,
                                                  const core::Metadata& metadata) {
  core::RpcReply reply = env_.bus->Request(route.Exchange, route.Method, std::string(kModuleName),
                                           metadata, payload, env_.options.forward_timeout);
  if (!reply.ok()) {
    return base::Fail(
        base::Wrapf(*reply.error, "failed to forward to {}.{}", route.Exchange, route.Method));
  }
  return {};
}

// The command is moved from only when the result is kHandedOver; with the other two the caller
// still owns it.
OnDemandDispatcher::Joined OnDemandDispatcher::joinWaitingStart(OnDemandCommand& command,
                                                                logging::Message message) {
  auto found = waitingForStart_.find(command.route.PluginName);
  if (found == waitingForStart_.end()) return Joined::kNone;
  env_.logger.Debug(message, "plugin", command.route.PluginName);
  // The count includes the command that began the wait. With a capacity of 2, that one and one
  // more are parked, and the third gets kBeyondBound.
  if (found->second.size() < env_.options.ondemand_queue_capacity) {
    found->second.push_back(std::move(command));
    return Joined::kHandedOver;
  }
  // Beyond the bound the command holds its worker, so that a flood backs up into the bus.
  return Joined::kBeyondBound;
}

// The waiting list is consulted before the table, so while a start's commands are still parked a
// new one joins them even if an instance has just become routable. waitingMu_ is released before
// the table is asked, since the table takes its own lock.
base::Result<OnDemandDispatcher::CommandFate> OnDemandDispatcher::ensurePluginRunning(
    OnDemandCommand& command) {
  Joined joined;
  {
    base::MutexLock waiting(waitingMu_);
    joined = joinWaitingStart(command, "plugin start in progress, waiting for ready");
  }
  if (joined == Joined::kHandedOver) return CommandFate::kHandedOver;
  if (joined == Joined::kNone && table_.hasRoutableInstance(command.route.PluginName)) {
    return CommandFate::kForwardNow;
  }
  if (joined == Joined::kBeyondBound) return awaitStartBeyondBound(command.route.PluginName);
  return startPluginOnDemand(command);
}

// The command stays with the caller, which forwards it after the start. The instance's identity is
// not needed for that, because the exchange is derived from the plugin name.
base::Result<OnDemandDispatcher::CommandFate> OnDemandDispatcher::awaitStartBeyondBound(
    const std::string& name) {
  auto started = startForCommands(name);
  if (!started) return base::Fail(started.error());
  return CommandFate::kForwardNow;
}

base::Result<OnDemandDispatcher::CommandFate> OnDemandDispatcher::startPluginOnDemand(
    OnDemandCommand& command) {
  // Copied because the command, and the name within it, may be moved into the waiting list below.
  const std::string name = command.route.PluginName;
  Joined joined;
  {
    // The lock was released since ensurePluginRunning looked, and another worker may have listed
    // the name in between. Looking again and listing under one hold leaves a single worker
    // responsible for each entry.
    base::MutexLock waiting(waitingMu_);
    joined = joinWaitingStart(command, "plugin is already being started, waiting");
    if (joined == Joined::kNone) waitingForStart_[name].push_back(std::move(command));
  }
  if (joined == Joined::kHandedOver) return CommandFate::kHandedOver;
  if (joined == Joined::kBeyondBound) return awaitStartBeyondBound(name);

  // waitingMu_ is not held here, so other workers can add their commands to the entry while the
  // start runs.
  base::Result<std::string> outcome = startForCommands(name);
  std::vector<OnDemandCommand> waiting;
  {
    base::MutexLock lock(waitingMu_);
    // Only the worker that listed the name takes it out.
    auto found = waitingForStart_.find(name);
    // The commands are taken out under the lock but delivered after it is released, because each
    // forward waits for a reply. Once the entry is gone, a new command for this plugin goes by the
    // table again.
    waiting = std::move(found->second);
    waitingForStart_.erase(found);
  }
  // The worker's own command is first in the list, and the rest follow in the order they were
  // parked, one forward at a time.
  for (const OnDemandCommand& queued : waiting) {
    if (!outcome) {
      env_.logger.Error("failed to ensure plugin is running", "plugin", name, "error",
                        outcome.error());
    } else {
      deliverOnDemandCommand(queued);
    }
  }
  // Returned after a failed start as well: each command's drop is already logged above, and
  // handleMessage must not read the command it gave away.
  return CommandFate::kHandedOver;
}

base::Result<std::string> OnDemandDispatcher::startForCommands(const std::string& name) {
  return starts_.start(name, {}, [this, &name](const base::Signal& cancelled) {
    return launchOnDemand(name, cancelled);
  });
}

// The table is asked again because an instance may have become routable since the command was
// checked. The subscription takes in the events of all instances, as the new one's identity is
// known only once startPlugin returns.
base::Result<std::string> OnDemandDispatcher::launchOnDemand(const std::string& name,
                                                             const base::Signal& cancelled) {
  // An instance that is there but cannot take commands gets a new one beside it.
  if (auto routable = table_.routableInstance(name)) return routable->InstanceID;
  // In place before the process exists, so that a ready event right after registration is seen.
  auto events = env_.bus->Subscribe(std::string(kEventExchange), {"ready.", "startfailed."});
  // A failed subscription does not hold the launch back. waitForPluginReady reports it afterwards,
  // and the new instance is then stopped like one that never became ready.
  auto started = launcher_.startPlugin(name, settings_.defaultRestartPolicy(),
                                       settings_.defaultRestartDelaySecs(), cancelled);
  // waitForPluginReady, which otherwise closes the subscription, is not reached on this path.
  if (!started) {
    if (events) closeSocketNonBlocking(env_, *events);
    return started;
  }
  auto ready = waitForPluginReady(*started, events, cancelled);
  // Readiness is looked at before cancellation, so an instance that became ready is returned even
  // if the start was cancelled at the same moment.
  if (ready) return started;
  // Cancelled, the instance is left to the stop that cancelled the start.
  if (cancelled.IsClosed()) return base::Fail(PluginBeingStopped(name));
  env_.logger.Error("plugin registered but failed to become ready, stopping instance", "plugin",
                    name, "instance_id", *started, "error", ready.error());
  // The stop call comes before the error is returned, so the commands waiting for this start are
  // dropped only after it.
  stopper_.stopNotReadyInstance(name, *started);
  return base::Fail(ready.error());
}

// `events` may hold a failed subscription, which ends the wait at once with its error. Otherwise
// the socket is closed here whether the wait succeeded or not, and the caller must not use it
// again.
base::Result<> OnDemandDispatcher::waitForPluginReady(const std::string& instance_id,
                                                      base::Result<bus::socket::SocketPtr>& events,
                                                      const base::Signal& cancelled) {
  env_.logger.Debug("waiting for plugin ready signal", "instance_id", instance_id, "ready_topic",
                    "ready." + instance_id, "failed_topic", "startfailed." + instance_id);
  if (!events) {
    env_.logger.Error("failed to subscribe to plugin events", "instance_id", instance_id, "error",
                      events.error());
    return base::Fail(base::Wrap(events.error(), "failed to subscribe to plugin events"));
  }
  // The result is kept until the socket has been closed, and the outcome of the close does not
  // alter it.
  base::Result<> ready = waitForPluginReadyOnSocket(env_, instance_id, **events, &cancelled);
  (void)(*events)->Close();
  return ready;
}

}  // namespace belmoric::plugin_runtime
