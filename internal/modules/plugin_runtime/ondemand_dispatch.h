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

// The end of one start of a plugin for its commands, as the workers that wait for it see it.
struct OnDemandStart {
  // Closed once the start, readiness wait included, has ended; `err` is written before and read
  // only after.
  base::Signal done;
  std::optional<base::Error> err;
};

// Takes the commands of "api.v1.ondemand" off the bus, hands them to a bounded pool of workers,
// and forwards each to its plugin, starting the plugin once for all the commands that arrive while
// no instance can take them.
//
// startingMu_ guards the starts in flight; it is taken before the instance table's lock and never
// held while a plugin starts or anything waits.
class OnDemandDispatcher {
 public:
  OnDemandDispatcher(RuntimeEnv& env, const RuntimeSettings& settings, const InstanceTable& table,
                     PluginLauncher& launcher, PluginStopper& stopper);

  // Starts the workers and the dispatcher task, which end on the module's stop or the end of
  // `ctx`.
  void startOnDemandDispatch(const base::Context& ctx);

 private:
  enum class CommandFate { kForwardNow, kHandedOver };
  // One start in flight. Commands that arrive meanwhile wait here, not on a worker each; the start
  // forwards them, or drops them with its error, when it has ended.
  struct StartInFlight {
    std::shared_ptr<OnDemandStart> start;
    std::vector<OnDemandCommand> waiting;
  };
  // A start in flight that a command has joined: the command waits with it, or, beyond the bound,
  // its worker waits for the start to end.
  struct JoinedStart {
    bool handed_over = false;
    std::shared_ptr<OnDemandStart> start;
  };

  void processMessages(const base::Context& ctx);
  void handleMessage(const bus::socket::Message& message);
  // Makes sure a routable instance of the command's plugin runs. A command handed over is
  // forwarded, or dropped, by the start in flight it joined.
  base::Result<CommandFate> ensurePluginRunning(OnDemandCommand& command);
  base::Result<CommandFate> startPluginOnDemand(OnDemandCommand& command);
  // Joins the start in flight of the command's plugin, if there is one.
  std::optional<JoinedStart> joinStartInFlight(OnDemandCommand& command, logging::Message message)
      BELMORIC_REQUIRES(startingMu_);
  base::Result<CommandFate> awaitJoinedStart(const JoinedStart& joined)
      BELMORIC_EXCLUDES(startingMu_);
  base::Result<> waitForPluginReady(const std::string& instance_id,
                                    base::Result<bus::socket::SocketPtr>& events);
  void deliverOnDemandCommand(const OnDemandCommand& command);
  base::Result<> forwardCommand(const PluginRoute& route, const std::string& payload,
                                const core::Metadata& metadata);

  RuntimeEnv& env_;
  const RuntimeSettings& settings_;
  const InstanceTable& table_;
  PluginLauncher& launcher_;
  PluginStopper& stopper_;
  // Received commands waiting for a worker.
  base::BoundedQueue<bus::socket::Message> onDemandQueue_;
  base::Mutex startingMu_;
  // The starts in flight, by plugin name.
  std::map<std::string, StartInFlight> startingPlugins_ BELMORIC_GUARDED_BY(startingMu_);
};

}  // namespace belmoric::plugin_runtime
