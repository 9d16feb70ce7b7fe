#pragma once

#include <chrono>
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

// How long a module's listener waits in one receive before it looks at its stop signal and its
// context again.
inline constexpr std::chrono::seconds kListenerPoll{1};

// Subscribes to `prefixes` of `exchange` and gives the socket a receive deadline of `poll`. A
// failed subscription is wrapped in `subscribe_context`, a failed deadline (the socket is then
// closed) in `configure_context`.
base::Result<bus::socket::SocketPtr> OpenSubscription(core::MessageBus& bus,
                                                      const std::string& exchange,
                                                      const std::vector<std::string>& prefixes,
                                                      std::chrono::nanoseconds poll,
                                                      std::string_view subscribe_context,
                                                      std::string_view configure_context);

// One task that receives on a subscriber socket and hands every frame to a callback, until the
// listener is stopped, the context ends, the socket is closed or the messaging facility fails
// inside a receive. The listener is the socket's owner: Stop (or destruction) closes it and joins
// the task.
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

}  // namespace belmoric::module
