#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bounded_queue.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_launch.h"
#include "internal/modules/plugin_runtime/plugin_starts.h"
#include "internal/modules/plugin_runtime/plugin_stop.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/settings.h"

// Commands on "api.v1.ondemand": the topic is the method, one "_" and the plugin name, and the
// command goes to the plugin's own control exchange, started first when no instance can take it.
namespace belmoric::plugin_runtime {

// Where one on-demand command goes.
struct PluginRoute {
  std::string PluginName;
  // PluginName + ".v1.control".
  std::string Exchange;
  std::string Method;
};

// The route of `topic`: exactly one "_", with a non-empty method before it and a non-empty plugin
// name after it.
base::Result<PluginRoute> ParseTopic(std::string_view topic);

// A command ready to be forwarded.
struct OnDemandCommand {
  PluginRoute route;
  std::string payload;
  core::Metadata metadata{};
};

// Takes the commands of "api.v1.ondemand" off the bus, hands them to a bounded pool of workers,
// and forwards each to its plugin, starting the plugin (as the one start of its name, which a
// start for another purpose may be already) for all the commands that arrive while no instance
// can take them.
//
// waitingMu_ guards the commands waiting for a start; it is never held while a plugin starts or
// anything waits, and no other lock is taken under it.
class OnDemandDispatcher {
 public:
  OnDemandDispatcher(RuntimeEnv& env, const RuntimeSettings& settings, const InstanceTable& table,
                     PluginStarts& starts, PluginLauncher& launcher, PluginStopper& stopper);

  // Starts the workers and the dispatcher task, which end on the module's stop or the end of
  // `ctx`.
  void startOnDemandDispatch(const base::Context& ctx);

 private:
  enum class CommandFate { kForwardNow, kHandedOver };
  // What a command found of a start of its plugin that a worker of the dispatcher waits for.
  enum class Joined { kNone, kHandedOver, kBeyondBound };

  void processMessages(const base::Context& ctx);
  void handleMessage(const bus::socket::Message& message);
  // Makes sure a routable instance of the command's plugin runs. A command handed over is
  // forwarded, or dropped, by the worker whose start it joined.
  base::Result<CommandFate> ensurePluginRunning(OnDemandCommand& command);
  base::Result<CommandFate> startPluginOnDemand(OnDemandCommand& command);
  // A command beyond the bound of those waiting: its worker joins the start itself.
  base::Result<CommandFate> awaitStartBeyondBound(const std::string& name);
  // Hands the command to the worker that waits for a start of its plugin, if there is one and it
  // has room.
  Joined joinWaitingStart(OnDemandCommand& command, logging::Message message)
      BELMORIC_REQUIRES(waitingMu_);
  // The start of the plugin, which reaches a routable instance, joined or run here.
  base::Result<std::string> startForCommands(const std::string& name);
  // Within the start of the plugin: the routable instance there is, or a new one once it is ready.
  base::Result<std::string> launchOnDemand(const std::string& name, const base::Signal& cancelled);
  base::Result<> waitForPluginReady(const std::string& instance_id,
                                    base::Result<bus::socket::SocketPtr>& events,
                                    const base::Signal& cancelled);
  void deliverOnDemandCommand(const OnDemandCommand& command);
  base::Result<> forwardCommand(const PluginRoute& route, const std::string& payload,
                                const core::Metadata& metadata);

  RuntimeEnv& env_;
  const RuntimeSettings& settings_;
  const InstanceTable& table_;
  PluginStarts& starts_;
  PluginLauncher& launcher_;
  PluginStopper& stopper_;
  // Received commands waiting for a worker.
  base::BoundedQueue<bus::socket::Message> onDemandQueue_;
  base::Mutex waitingMu_;
  // By plugin name, the commands that wait for the start a worker waits for, which forwards them
  // or drops them with its error when it has ended; a name is listed while that worker waits.
  std::map<std::string, std::vector<OnDemandCommand>> waitingForStart_
      BELMORIC_GUARDED_BY(waitingMu_);
};

}  // namespace belmoric::plugin_runtime
