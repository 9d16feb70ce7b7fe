/*
 * Holds what the request, timer and ping paths share: removing stream records and publishing
 * events about them. Deletions with an event go through deleteStreamLocked, which erases the
 * record first and announces it afterwards, so a failed publish never brings a stream back.
 */
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/gojson.h"
#include "internal/modules/streams_controller/retired_timers.h"
#include "internal/modules/streams_controller/streams_controller.h"

namespace belmoric::streams_controller {

std::string_view StatusText(StreamStatus status) {
  switch (status) {
    case StreamStatus::kPending:
      return "pending";
    case StreamStatus::kListenerReady:
      return "listener_ready";
    case StreamStatus::kDialerReady:
      return "dialer_ready";
    case StreamStatus::kBothReady:
      return "both_ready";
    case StreamStatus::kActive:
      return "active";
    case StreamStatus::kClosing:
      return "closing";
    case StreamStatus::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new one is not handled.
  return "unknown";
}

StreamsController::State::State(StreamsControllerOptions options, logging::Logger logger)
    : options_(options), logger_(std::move(logger)) {}

void StreamsController::State::SetBus(const std::shared_ptr<core::MessageBus>& bus) {
  // Held weakly, so the State does not keep the bus alive. It is written without mu_, so set it
  // before requests, pings or timers can run.
  bus_ = bus;
}

// Empties the table without publishing deleted events. A creation timeout that still arrives finds
// no record and returns.
void StreamsController::State::dropAll() {
  RetiredTimers retired(logger_);
  base::MutexLock lock(mu_);
  for (auto& [id, stream] : streams_)
    retired.Retire(stream);
  streams_.clear();
}

// The caller holds mu_. stream_id must not refer to the map's own key, because erase destroys that
// key and the event below still needs the id.
void StreamsController::State::deleteStreamLocked(const std::string& stream_id,
                                                  std::string_view reason, RetiredTimers& retired) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  logger_.Debug("stream deleted", "stream_id", stream_id, "reason", reason);
  retired.Retire(it->second);
  it->second.Status = StreamStatus::kClosing;
  streams_.erase(it);
  publishDeletedEvent(stream_id, reason);
}

void StreamsController::State::publishDeletedEvent(const std::string& stream_id,
                                                   std::string_view reason) {
  auto published = publishEvent("deleted.", stream_id,
                                {{"reason", std::string(reason)}, {"stream_id", stream_id}});
  if (published) return;
  logging::LogDegradation(
      logger_, "stream deletion event not delivered", "deleted event publish failed",
      "participants converge via ping-driven regeneration; inspect bus health if this recurs",
      "failed to publish stream deleted event", published.error(), "stream_id", stream_id);
}

// Every event is a flat object of strings, written with its members in key order.
base::Result<> StreamsController::State::publishEvent(std::string_view kind,
                                                      const std::string& stream_id,
                                                      const core::Metadata& fields) {
  // Takes no lock itself, as some callers hold mu_ and handleCreate does not. The kind brings its
  // own trailing dot: "deleted." and id "42" give the routing key "deleted.42".
  auto payload = base::gojson::Encode(nlohmann::json(fields));
  if (!payload) return base::Fail(payload.error());
  auto bus = bus_.lock();
  if (!bus) return base::Fail(base::Error("message bus is gone"));
  return bus->Publish(std::string(kEventExchange), std::string(kind) + stream_id,
                      std::string(kModuleName), {}, *payload);
}

}  // namespace belmoric::streams_controller
