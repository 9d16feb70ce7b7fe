/*
 * Serves the control requests for streams (create, connect_participant, delete) and the deadline
 * that ends a stream nobody has connected to. handleControlRequest picks the handler by method
 * name, and a refusal travels back as an ordinary reply with its error set. Create stores a record
 * in streams_ and arms its timer; the first connect retires that timer and leaves the stream half
 * open, and the second fills the other role and tries to activate the stream. The records are read
 * and changed only under mu_.
 */
#include <fmt/format.h>

#include "internal/base/uuid.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/modules/streams_controller/retired_timers.h"
#include "internal/modules/streams_controller/streams_controller.h"

namespace belmoric::streams_controller {
namespace {

// Replaces an empty caller in create and delete alike, while connect_participant refuses one.
constexpr std::string_view kUnknownCaller = "unknown";

// A refused request: the error, and its text in the reply metadata as well.
core::RpcReply Refuse(std::string text) {
  core::RpcReply reply;
  // Copied into the metadata before the move below; in the other order the reply would carry a
  // moved-from string.
  reply.metadata.emplace(bus::v1::kRpcErrorKey, text);
  reply.error = base::Error(std::move(text));
  return reply;
}

core::RpcReply Reply(core::Metadata metadata) {
  core::RpcReply reply;
  reply.metadata = std::move(metadata);
  return reply;
}

// An absent key and an empty value look the same to the caller, so the handlers test only for
// empty.
std::string MetadataValue(const core::Metadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

// Only the creator and the participants holding a role may end a stream: its id travels on the
// event exchange, where anyone on the bus can read it.
bool IsMember(const StreamContext& stream, const std::string& caller) {
  return caller == stream.InitiatorID ||
         (stream.ListenerProvided && caller == stream.Participant1ID) ||
         (stream.DialerProvided && caller == stream.Participant2ID);
}

}  // namespace

core::RpcReply StreamsController::State::handleControlRequest(const std::string& /*exchange*/,
                                                              const std::string& method,
                                                              const std::string& caller,
                                                              const core::Metadata& metadata,
                                                              const std::string& /*payload*/) {
  logger_.Trace("received control request", "method", method, "caller", caller);
  if (method == "create") return handleCreate(caller);
  if (method == "connect_participant") return handleConnectParticipant(caller, metadata);
  if (method == "delete") return handleDelete(caller, metadata);
  logger_.Debug("unknown control method", "method", method, "caller", caller);
  return Refuse(fmt::format("unknown method topic: {}", method));
}

core::RpcReply StreamsController::State::handleCreate(const std::string& caller) {
  logger_.Trace("handling create request", "caller", caller);
  std::string initiator = caller;
  if (initiator.empty()) {
    logger_.Debug("create request received with empty source module id");
    initiator = kUnknownCaller;
  }
  const std::string stream_id = base::NewRandomUUID();
  const std::string address = "inproc://" + base::NewRandomUUID();
  {
    // The scope closes before the created event is published, so that bus call runs without mu_.
    base::MutexLock lock(mu_);
    StreamContext& stream = streams_[stream_id];
    stream.StreamID = stream_id;
    stream.InitiatorID = initiator;
    stream.InprocAddress = address;
    // Armed under the lock, so that even a very short deadline finds the record.
    stream.CreationTimer =
        base::AfterFunc(options_.creation_timeout, [weak = weak_from_this(), stream_id] {
          // The weak reference keeps a pending timer from prolonging the State's life, and a timer
          // that fires after its destruction does nothing. The State must be owned by a
          // shared_ptr, or lock() would yield null and the deadline would never act.
          if (auto state = weak.lock()) state->handleCreationTimeout(stream_id);
        });
    logger_.Debug("stream created", "stream_id", stream_id, "initiator", initiator, "address",
                  address);
  }
  // The reply carries the id as well, so an event that does not go out costs nobody anything.
  (void)publishEvent("created.", stream_id,
                     {{"initiator_id", initiator}, {"stream_id", stream_id}});
  return Reply({{"stream_id", stream_id}});
}

// Either side may connect first. Say A created the stream and B connects: B becomes the dialer and
// kPending turns into kDialerReady. When A follows as listener, other_only is kDialerReady, so the
// state check passes and the status becomes kBothReady.
core::RpcReply StreamsController::State::handleConnectParticipant(const std::string& caller,
                                                                  const core::Metadata& metadata) {
  const std::string stream_id = MetadataValue(metadata, "stream_id");
  logger_.Trace("handling connect_participant request internally", "stream_id", stream_id,
                "participant", caller);
  // Declared before the lock and therefore destroyed after it is released. The creation timer's
  // callback takes mu_ itself, so waiting for a running callback with mu_ held would deadlock.
  // Keep this order wherever timers are retired.
  RetiredTimers retired(logger_);
  base::MutexLock lock(mu_);
  if (stream_id.empty()) return Refuse("missing stream_id in connect request metadata");
  if (caller.empty()) return Refuse("missing participant_id (source) in connect request");
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return Refuse(fmt::format("stream context not found: {}", stream_id));
  StreamContext& stream = it->second;
  const auto now = base::Monotonic().Now();

  // The creator is always the listener and never the dialer.
  const bool listener = caller == stream.InitiatorID;
  const std::string_view role_name = listener ? "listener" : "dialer";
  bool& provided = listener ? stream.ListenerProvided : stream.DialerProvided;
  // The state in which only the other role is taken, and the one in which only this one is.
  const StreamStatus other_only =
      listener ? StreamStatus::kDialerReady : StreamStatus::kListenerReady;
  const StreamStatus this_only =
      listener ? StreamStatus::kListenerReady : StreamStatus::kDialerReady;
  // A role is given once. Its holder is refused on a second connect, and so is a third
  // participant, since everyone but the creator maps to the dialer. The refusals here come before
  // the first change to the record, so its timer, status and ids stay as they were.
  if (provided) {
    return Refuse(fmt::format("{} role already provided for stream {}", role_name, stream_id));
  }
  if (stream.Status != StreamStatus::kPending && stream.Status != other_only) {
    return Refuse(fmt::format("invalid state ({}) for {} connect request on stream {}",
                              StatusText(stream.Status), role_name, stream_id));
  }
  retired.Retire(stream);
  // The connect also counts as a ping, which gives the participant a full ping_staleness period to
  // send its first real one.
  provided = true;
  (listener ? stream.Participant1ID : stream.Participant2ID) = caller;
  (listener ? stream.LastListenerPing : stream.LastDialerPing) = now;
  if (stream.Status == StreamStatus::kPending) {
    stream.Status = this_only;
    stream.HalfOpenSince = now;
  } else {
    stream.Status = StreamStatus::kBothReady;
    stream.HalfOpenSince.reset();
    // The caller's own stamp equals now, so only the other side can be stale. If it is not, the
    // stream is already active when the reply is built.
    checkActivationLocked(stream, now);
  }
  logger_.Trace(listener ? "listener role provided" : "dialer role provided", "stream_id",
                stream_id, "participant", caller, "new_status", StatusText(stream.Status));
  return Reply({{"role", std::string(listener ? kRoleListen : kRoleDial)},
                {"address", stream.InprocAddress}});
}

// An unknown id is still answered with "deleted" but publishes no event, so repeating a delete
// succeeds. Membership is checked only while the record exists.
core::RpcReply StreamsController::State::handleDelete(const std::string& caller,
                                                      const core::Metadata& metadata) {
  const std::string stream_id = MetadataValue(metadata, "stream_id");
  logger_.Trace("handling delete request", "stream_id", stream_id, "caller", caller);
  if (stream_id.empty()) return Refuse("missing stream_id in delete request metadata");
  const std::string requester = caller.empty() ? std::string(kUnknownCaller) : caller;
  RetiredTimers retired(logger_);
  base::MutexLock lock(mu_);
  if (auto it = streams_.find(stream_id);
      it != streams_.end() && !IsMember(it->second, requester)) {
    logger_.Debug("delete request refused: caller is not part of the stream", "stream_id",
                  stream_id, "caller", requester);
    return Refuse(fmt::format("caller {} is not a participant of stream {}", requester, stream_id));
  }
  deleteStreamLocked(stream_id, "requested_by_" + requester, retired);
  return Reply({{"status", "deleted"}});
}

// May already be waiting for mu_ when a connect or delete gets in first. The connect moves the
// status off kPending and the delete removes the record, so checking both under the lock settles
// the race.
void StreamsController::State::handleCreationTimeout(const std::string& stream_id) {
  RetiredTimers retired(logger_);
  base::MutexLock lock(mu_);
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || it->second.Status != StreamStatus::kPending) {
    logger_.Trace("ignoring late creation timeout", "stream_id", stream_id);
    return;
  }
  // Code that takes mu_ later does not see kError: deleteStreamLocked sets kClosing and erases the
  // record before the lock is released.
  it->second.Status = StreamStatus::kError;
  retired.Retire(it->second);
  logger_.Debug("stream listener connection deadline exceeded", "stream_id", stream_id);
  deleteStreamLocked(stream_id, "creation_timeout", retired);
}

}  // namespace belmoric::streams_controller
