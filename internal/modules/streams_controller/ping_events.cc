/*
 * Keeps streams alive, activates them and expires them according to the pings of their
 * participants. processPingMessage validates a frame, stamps the time of the role it speaks for
 * and, once both roles are taken, lets checkActivationLocked decide whether the stream becomes
 * active. checkPingTimeouts compares the same stamps with the limits and deletes what has gone
 * quiet or stayed half open too long. The stamps are monotonic times read and written under mu_.
 */
#include <utility>
#include <vector>

#include "internal/bus/v1/envelope/envelope.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/modules/streams_controller/retired_timers.h"
#include "internal/modules/streams_controller/streams_controller.h"

namespace belmoric::streams_controller {

// The caller holds mu_ and calls this only in kBothReady, so a stream is activated, and its event
// attempted, at most once. With a limit of 10 s, a listener last heard at 0 s and a dialer
// connecting at 12 s leave the status unchanged; a listener ping at 13 s then activates the
// stream, unless checkPingTimeouts removed it first. An age of exactly 10 s still passes.
void StreamsController::State::checkActivationLocked(StreamContext& stream,
                                                     base::MonoClock::time_point now) {
  const auto limit = options_.ping_staleness;
  if (now - stream.LastListenerPing > limit || now - stream.LastDialerPing > limit) {
    logger_.Trace("stream potentially inactive (ping missing), waiting for monitor", "stream_id",
                  stream.StreamID);
    return;
  }
  stream.Status = StreamStatus::kActive;
  logger_.Trace("stream transitioned to active based on pings", "stream_id", stream.StreamID);
  (void)publishEvent("activated.", stream.StreamID,
                     {{"inproc_address", stream.InprocAddress},
                      {"participant1", stream.Participant1ID},
                      {"participant2", stream.Participant2ID},
                      {"stream_id", stream.StreamID}});
}

void StreamsController::State::processPingMessage(const bus::socket::Message& frame) {
  auto parsed = bus::v1::ParseFrame(frame);
  if (!parsed) {
    if (base::Is(parsed.error(), bus::v1::ErrFrameWithoutTopic)) {
      logger_.Debug("ping message rejected: framing separator missing", "raw_len", frame.size());
    } else {
      logger_.Debug("ping event rejected", "error", parsed.error(), "topic",
                    bus::v1::FrameTopic(frame.view()));
    }
    return;
  }
  const std::string& topic = parsed->topic;
  const bus::v1::Envelope& envelope = parsed->envelope;
  if (!topic.starts_with(kPingPrefix)) {
    logger_.Debug("ping event rejected: invalid topic prefix", "topic", topic, "expected_prefix",
                  kPingPrefix);
    return;
  }
  // The prefix check above also guarantees that substr starts within the topic; a start past the
  // end would throw.
  const std::string suffix = topic.substr(kPingPrefix.size());
  const std::size_t dot = suffix.find('.');
  if (dot == std::string::npos) {
    logger_.Debug("ping event rejected: invalid topic format", "topic_suffix", suffix,
                  "original_topic", topic);
    return;
  }
  // Only the first dot separates, so later dots stay in the id: "x.a.b" gives role "x" and id
  // "a.b".
  const std::string role = suffix.substr(0, dot);
  const std::string stream_id = suffix.substr(dot + 1);
  // Only the source counts: the bus stamps it with the publisher's own identity, while metadata
  // is whatever the publisher claims, and a claimed participant could keep another's stream alive.
  const std::string& participant = envelope.source();
  if (participant.empty()) {
    logger_.Debug("ping event rejected: participant missing", "topic", topic);
    return;
  }

  base::MutexLock lock(mu_);
  // The lookup comes before the role check, so a ping for an untracked stream is answered with a
  // deleted event whatever role it names.
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) {
    // A participant that missed the deletion learns of it now.
    logger_.Trace("regenerating deleted event for untracked stream ping", "stream_id", stream_id);
    publishDeletedEvent(stream_id, "untracked_on_ping");
    return;
  }
  StreamContext& stream = it->second;
  const bool dial = role == kRoleDial;
  if (!dial && role != kRoleListen) {
    logger_.Debug("ping event rejected: invalid role", "stream_id", stream_id, "role", role,
                  "participant", participant);
    return;
  }
  const bool provided = dial ? stream.DialerProvided : stream.ListenerProvided;
  const std::string& holder = dial ? stream.Participant2ID : stream.Participant1ID;
  if (!provided) {
    logger_.Debug(dial ? "dialer ping ignored before role assignment"
                       : "listener ping ignored before role assignment",
                  "stream_id", stream_id, "participant", participant);
    return;
  }
  // Only the holder of a role may refresh its stamp; otherwise another sender could hide that the
  // holder has gone silent.
  if (participant != holder) {
    logger_.Debug(dial ? "dialer ping ignored from unexpected participant"
                       : "listener ping ignored from unexpected participant",
                  "stream_id", stream_id, "expected", holder, "got", participant);
    return;
  }
  const auto now = base::Monotonic().Now();
  (dial ? stream.LastDialerPing : stream.LastListenerPing) = now;
  // With one role open there is nothing to activate yet, and an active stream needs only the new
  // stamp.
  if (stream.Status == StreamStatus::kBothReady) checkActivationLocked(stream, now);
}

void StreamsController::State::checkPingTimeouts() {
  RetiredTimers retired(logger_);
  base::MutexLock lock(mu_);
  // Read after taking the lock, so no stamp written under it is later than now and the ages cannot
  // be negative.
  const auto now = base::Monotonic().Now();
  std::vector<std::pair<std::string, std::string_view>> expired;
  for (const auto& [stream_id, stream] : streams_) {
    const bool listener_stale =
        stream.ListenerProvided && now - stream.LastListenerPing > options_.ping_staleness;
    const bool dialer_stale =
        stream.DialerProvided && now - stream.LastDialerPing > options_.ping_staleness;
    // Stays empty for a stream to keep. A pending stream has no role taken and falls through to
    // here untouched, since its creation timer bounds it. The half-open limit catches a lone
    // participant that pings faithfully: with a limit of 30 s and no partner, it is removed by the
    // first check after 30 s.
    std::string_view reason;
    if (listener_stale && dialer_stale) {
      reason = "timeout_ping_both";
    } else if (listener_stale) {
      reason = "timeout_ping_listener";
    } else if (dialer_stale) {
      reason = "timeout_ping_dialer";
    } else if ((stream.Status == StreamStatus::kListenerReady ||
                stream.Status == StreamStatus::kDialerReady) &&
               stream.HalfOpenSince && now - *stream.HalfOpenSince > options_.half_open_timeout) {
      // A monotonic time has no calendar date, so the elapsed time is taken off the wall clock for
      // the log: 40 s elapsed at 10:00:40 gives 10:00:00.
      const auto since = std::chrono::system_clock::now() -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             now - *stream.HalfOpenSince);
      logger_.Debug("half-open stream deadline exceeded", "stream_id", stream_id, "status",
                    StatusText(stream.Status), "half_open_since", since);
      reason = "timeout_half_open";
    }
    if (reason.empty()) continue;
    logger_.Debug("stream scheduled for deletion", "stream_id", stream_id, "reason", reason);
    // Deletion waits until the loop ends, because erasing the current element would invalidate the
    // iteration. The id is copied since its key dies with the record, while the reason can stay a
    // view of a string literal.
    expired.emplace_back(stream_id, reason);
  }
  for (const auto& [stream_id, reason] : expired)
    deleteStreamLocked(stream_id, reason, retired);
}

}  // namespace belmoric::streams_controller
