/*
 * Waits on a bus socket until a plugin instance announces that it is ready or has failed to start,
 * and closes such a socket in the background. The wait is a loop: it arms one asynchronous
 * receive, blocks on that receive together with the stop signals and the deadline, then filters
 * the message by topic and by source. Messages that do not pass are dropped and the next receive
 * is armed. A ready payload is only examined for logging, so its content never changes the outcome
 * of the wait.
 */
#include "internal/modules/plugin_runtime/readiness_wait.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "internal/base/gojson.h"
#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/v1/envelope/frame.h"

namespace belmoric::plugin_runtime {

namespace {

// One asynchronous receive, handed from the socket's completion to the waiting task. Shared with
// the callback, so a receive that completes after the wait gave up finds it still alive.
struct PendingReceive {
  base::Mutex mu;
  std::optional<base::Result<bus::socket::Message>> result BELMORIC_GUARDED_BY(mu);
  // Closed once the result is written.
  base::Signal done;
};

// A missing key and a null both pass, since a Go string field is left at its zero value by either;
// a number, object or array under the key fails.
bool stringOrNull(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() || found->is_null() || found->is_string();
}

// The payload reads as a ready record, as the Go decoder would read it.
bool isReadyPayload(const nlohmann::json& json) {
  if (!json.is_object()) return false;
  for (const char* key : {"plugin_instance_id", "plugin_name", "message"}) {
    if (!stringOrNull(json, key)) return false;
  }
  auto interests = json.find("topic_interests");
  if (interests == json.end() || interests->is_null()) return true;
  if (!interests->is_array()) return false;
  // An empty array passes, and so does a null element, which Go decodes as a zero-valued entry.
  return std::all_of(interests->begin(), interests->end(), [](const nlohmann::json& interest) {
    if (interest.is_null()) return true;
    return interest.is_object() && stringOrNull(interest, "exchange") &&
           stringOrNull(interest, "topic") && stringOrNull(interest, "mode");
  });
}

// Gives an empty string for anything but a string, so a null interest, which isReadyPayload
// accepts, is logged with empty fields.
std::string textOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void logTopicInterests(const logging::Logger& logger, const std::string& instance_id,
                       const std::string& payload) {
  if (payload.empty()) {
    logger.Debug("ready event has no payload", "instance_id", instance_id);
    return;
  }
  auto json = base::gojson::Decode(payload);
  // The decode result is tested first because the second operand dereferences it.
  if (!json || !isReadyPayload(*json)) {
    logger.Debug("ready payload is not json, skipping topic interest parsing", "instance_id",
                 instance_id);
    return;
  }
  auto interests = json->find("topic_interests");
  // Past this check the value is a non-empty array, as isReadyPayload has ruled out the other
  // types, so size() below counts elements. For [null, {"topic": "a"}] the handler count is 2, and
  // the first entry logs empty texts.
  if (interests == json->end() || interests->is_null() || interests->empty()) {
    logger.Debug("plugin registered no topic interests", "instance_id", instance_id);
    return;
  }
  logger.Info("plugin registered message handlers", "instance_id", instance_id, "plugin_name",
              textOf(*json, "plugin_name"), "handler_count",
              static_cast<std::int64_t>(interests->size()));
  std::int64_t index = 0;
  for (const auto& interest : *interests) {
    logger.Debug("topic interest", "instance_id", instance_id, "index", index++, "exchange",
                 textOf(interest, "exchange"), "topic", textOf(interest, "topic"), "mode",
                 textOf(interest, "mode"));
  }
}

}  // namespace

base::Result<> waitForPluginReadyOnSocket(const RuntimeEnv& env, const std::string& instance_id,
                                          bus::socket::Socket& socket,
                                          const base::Signal* cancelled) {
  // Never closed.
  static const base::Signal kNever;
  // A null `cancelled` is replaced so that the wait list below keeps three entries and index 2
  // keeps its meaning.
  const base::Signal& cancel = cancelled ? *cancelled : kNever;
  const std::string ready_topic = "ready." + instance_id;
  const std::string failed_topic = "startfailed." + instance_id;
  // Fixed once before the loop, so unrelated traffic on the socket cannot extend the wait.
  const auto deadline = base::Monotonic().After(env.options.readiness_timeout);
  for (;;) {
    // Each pass needs its own state: the signal of the previous receive is already closed and
    // would end the next wait at once.
    auto pending = std::make_shared<PendingReceive>();
    auto armed = socket.RecvAsync([pending](base::Result<bus::socket::Message> message) {
      {
        base::MutexLock lock(pending->mu);
        pending->result.emplace(std::move(message));
      }
      // Closed after the result is stored, because the waiter dereferences the result without
      // testing it.
      pending->done.Close();
    });
    if (!armed) {
      env.logger.Error("error receiving plugin event", "instance_id", instance_id, "error",
                       armed.error());
      return base::Fail(base::Wrap(armed.error(), "failed to receive plugin events"));
    }
    // Yields the index of the signal that closed: 0 for the receive, 1 for the module stop, 2 for
    // the cancel; no value means the deadline passed.
    auto first = base::WaitAny({&pending->done, &env.module_stop, &cancel}, deadline);
    if (!first) {
      env.logger.Error("timeout waiting for plugin ready signal", "instance_id", instance_id,
                       "timeout", env.options.readiness_timeout);
      return base::Fail(base::Errorf("timeout waiting for plugin {} to become ready", instance_id));
    }
    if (*first == 1) {
      env.logger.Debug("module stopping, aborting wait for plugin ready", "instance_id",
                       instance_id);
      return base::Fail(base::Error("module stopping"));
    }
    if (*first == 2) {
      env.logger.Debug("readiness wait abandoned", "instance_id", instance_id);
      return base::Fail(base::Error("abandoned waiting for plugin ready"));
    }
    // The lock covers only the move out of the shared state, not the parsing and logging that
    // follow.
    base::Result<bus::socket::Message> received = [&] {
      base::MutexLock lock(pending->mu);
      return std::move(*pending->result);
    }();
    if (!received) {
      env.logger.Debug("readiness wait interrupted", "instance_id", instance_id);
      return base::Fail(base::Error("interrupted while waiting for plugin ready"));
    }
    const std::string_view topic = bus::v1::FrameTopic(received->view());
    // Whole topics are compared, so a wait for instance "p1" skips "ready.p10".
    if (topic != ready_topic && topic != failed_topic) continue;
    // Any plugin may publish on the event exchange; only the instance's own announcement, which
    // the plugin host service sends with the instance as source, is believed.
    auto frame = bus::v1::ParseFrame(*received);
    if (!frame || frame->envelope.source() != instance_id) {
      env.logger.Warn("plugin readiness event ignored", "reason",
                      "event was not published by the plugin instance", "action",
                      "inspect the publishers of plugin lifecycle events", "instance_id",
                      instance_id);
      continue;
    }
    if (topic == failed_topic) {
      env.logger.Error("plugin signaled start failure", "instance_id", instance_id);
      return base::Fail(base::WrapWithMessage(
          ErrPluginStartFailed, fmt::format("plugin {} failed to start", instance_id)));
    }
    env.logger.Debug("received ready signal from plugin", "instance_id", instance_id);
    logTopicInterests(env.logger, instance_id, frame->envelope.payload());
    return {};
  }
}

void closeSocketNonBlocking(RuntimeEnv& env, bus::socket::SocketPtr socket) {
  if (!socket) return;
  // The task takes over the pointer, and the outcome of the close is dropped because no caller is
  // left to receive it.
  env.tasks.Go("close-subscription", [socket = std::move(socket)] { (void)socket->Close(); });
}

}  // namespace belmoric::plugin_runtime
