#include <memory>
#include <mutex>
#include <string>

#include "internal/base/signal.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"

namespace belmoric::plugin_runtime {

namespace {

// One asynchronous receive, handed from the socket's completion to the waiting task. Shared with
// the callback, so a receive that completes after the wait gave up finds it still alive.
struct PendingReceive {
  std::mutex mu;
  std::optional<base::Result<bus::socket::Message>> result;
  base::Signal done;
};

}  // namespace

base::Result<> PluginRuntime::waitForPluginReadyOnSocket(const std::string& instance_id,
                                                         bus::socket::Socket& socket) {
  const std::string ready_topic = "ready." + instance_id;
  const std::string failed_topic = "startfailed." + instance_id;
  const auto deadline = base::Monotonic().After(env_.options.readiness_timeout);
  for (;;) {
    auto pending = std::make_shared<PendingReceive>();
    auto armed = socket.RecvAsync([pending](base::Result<bus::socket::Message> message) {
      {
        std::lock_guard lock(pending->mu);
        pending->result.emplace(std::move(message));
      }
      pending->done.Close();
    });
    if (!armed) {
      env_.logger.Error("error receiving plugin event", "instance_id", instance_id, "error",
                        armed.error());
      return base::Fail(base::Wrap(armed.error(), "failed to receive plugin events"));
    }
    auto first = base::WaitAny({&pending->done, &env_.module_stop}, deadline);
    if (!first) {
      env_.logger.Error("timeout waiting for plugin ready signal", "instance_id", instance_id,
                        "timeout", env_.options.readiness_timeout);
      return base::Fail(base::Errorf("timeout waiting for plugin {} to become ready", instance_id));
    }
    if (*first == 1) {
      env_.logger.Debug("module stopping, aborting wait for plugin ready", "instance_id",
                        instance_id);
      return base::Fail(base::Error("module stopping"));
    }
    base::Result<bus::socket::Message> received = [&] {
      std::lock_guard lock(pending->mu);
      return std::move(*pending->result);
    }();
    if (!received) {
      env_.logger.Debug("readiness wait interrupted", "instance_id", instance_id);
      return base::Fail(base::Error("interrupted while waiting for plugin ready"));
    }
    const std::string_view topic = bus::v1::FrameTopic(received->view());
    if (topic != ready_topic && topic != failed_topic) continue;
    // Any plugin may publish on the event exchange; only the instance's own announcement, which
    // the plugin host service sends with the instance as source, is believed.
    auto frame = bus::v1::ParseFrame(*received);
    if (!frame || frame->envelope.source() != instance_id) {
      env_.logger.Warn("plugin readiness event ignored", "reason",
                       "event was not published by the plugin instance", "action",
                       "inspect the publishers of plugin lifecycle events", "instance_id",
                       instance_id);
      continue;
    }
    if (topic == failed_topic) {
      env_.logger.Error("plugin signaled start failure", "instance_id", instance_id);
      return base::Fail(base::Errorf("plugin {} failed to start", instance_id));
    }
    env_.logger.Debug("received ready signal from plugin", "instance_id", instance_id);
    logTopicInterests(instance_id, frame->envelope.payload());
    return {};
  }
}

void PluginRuntime::closeSocketNonBlocking(bus::socket::SocketPtr socket) {
  if (!socket) return;
  env_.tasks.Go("close-subscription", [socket = std::move(socket)] { (void)socket->Close(); });
}

}  // namespace belmoric::plugin_runtime
