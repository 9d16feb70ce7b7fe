#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"

namespace belmoric::module {

// Subscribes to `prefixes` of `exchange`; a failure is wrapped in `subscribe_context`. The socket
// has no receive deadline: its listener sleeps until a frame or the socket's close.
base::Result<bus::socket::SocketPtr> OpenSubscription(core::MessageBus& bus,
                                                      const std::string& exchange,
                                                      const std::vector<std::string>& prefixes,
                                                      std::string_view subscribe_context);

// One task that receives on a subscriber socket and hands every frame to a callback, until the
// listener is stopped, the context ends, the socket is closed or the messaging facility fails
// inside a receive. The listener is the socket's owner: Stop, the context's end or destruction
// closes it; Stop and destruction join the task.
class SubscriptionListener {
 public:
  using FrameHandler = std::function<void(const bus::socket::Message& frame)>;

  SubscriptionListener(std::string task_name, const base::Context& ctx,
                       bus::socket::SocketPtr socket, FrameHandler on_frame,
                       logging::Logger logger);
  ~SubscriptionListener() { Stop(); }
  SubscriptionListener(const SubscriptionListener&) = delete;
  SubscriptionListener& operator=(const SubscriptionListener&) = delete;

  // Idempotent. Must not be called from the callback.
  void Stop();

 private:
  struct Shared {
    base::Context ctx;
    bus::socket::SocketPtr socket;
    FrameHandler on_frame;
    logging::Logger logger;
    base::Signal stop;
  };

  static void Run(const std::shared_ptr<Shared>& shared);

  const std::shared_ptr<Shared> shared_;
  base::TaskGroup tasks_;
};

// The listener every configuration module keeps for the database plugin's ready events
// ("ready.database" on the plugin event exchange), its task named after the module.
base::Result<std::unique_ptr<SubscriptionListener>> ListenForDatabaseReady(
    core::MessageBus& bus, std::string_view module_name, const base::Context& ctx,
    SubscriptionListener::FrameHandler on_frame, logging::Logger logger);

// True when `topic` announces an instance of the database plugin itself: "ready." and an instance
// identity of the plugin "database". The listener's prefix also delivers plugins whose names
// merely begin with "database" ("ready.database_backup.x"), whose readiness says nothing of the
// store.
bool IsDatabaseReadyTopic(std::string_view topic);

}  // namespace belmoric::module
