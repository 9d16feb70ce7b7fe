#include "internal/yamux/session_core.h"

#include <algorithm>
#include <array>
#include <limits>

#include "internal/yamux/errors.h"
#include "internal/yamux/stream.h"

namespace belmoric::yamux {
namespace {

constexpr std::uint64_t kMaxStreamId = std::numeric_limits<std::uint32_t>::max();
// Frames queued beyond which the peer's pings and refused opens go unanswered: a peer that floods
// them without reading our output must not grow the queue without bound.
constexpr std::size_t kMaxQueuedForAnswers = 4096;
// A frame as large as the window a stream starts with, header and all, fits the reader's buffer:
// it arrives in one read and goes on to a sink without being copied first.
constexpr std::size_t kReadBuffer = kHeaderSize + kInitialWindow;

base::Error ProtocolError(std::string detail) {
  return base::WrapWithMessage(ErrProtocol, "protocol error: " + detail);
}

}  // namespace

SessionCore::SessionCore(Role role, std::unique_ptr<FdLink> link, const Options& options)
    : role_(role),
      options_(options),
      link_(std::move(link)),
      next_id_(role == Role::kClient ? 1 : 2) {}

void SessionCore::Start(base::TaskGroup& tasks) {
  {
    base::MutexLock lock(mu_);
    if (options_.keep_alive) next_ping_ = base::Monotonic().After(options_.keep_alive_interval);
  }
  // Both write to the link: the writer its queue, the reader the small frames it answers with.
  tasks.Go("yamux reader", [this] {
    BlockBrokenPipeForGood();
    ReadLoop();
  });
  tasks.Go("yamux writer", [this] {
    BlockBrokenPipeForGood();
    WriteLoop();
  });
  tasks.Go("yamux timekeeper", [this] { TimeLoop(); });
}

void SessionCore::Dispose() {
  base::MutexLock lock(mu_);
  link_.reset();
  streams_.clear();
  accept_queue_.clear();
  open_deadlines_.clear();
  close_deadlines_.clear();
}

std::optional<base::Error> SessionCore::Err() const {
  base::MutexLock lock(mu_);
  return err_;
}

std::size_t SessionCore::NumStreams() const {
  base::MutexLock lock(mu_);
  return streams_.size();
}

bool SessionCore::IsPeerId(std::uint32_t id) const {
  const bool odd = (id % 2) == 1;
  return role_ == Role::kClient ? !odd : odd;
}

void SessionCore::EnqueueLocked(const Header& header, std::span<const std::uint8_t> payload) {
  if (shut_) return;
  std::vector<std::uint8_t> frame(kHeaderSize + payload.size());
  const auto encoded = EncodeHeader(header);
  std::copy(encoded.begin(), encoded.end(), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  send_queue_.push_back(std::move(frame));
  send_cv_.NotifyOne();
}

void SessionCore::EnqueueAnswerLocked(const Header& header) {
  if (send_queue_.size() < kMaxQueuedForAnswers) SendSmallLocked(header);
}

void SessionCore::SendSmallLocked(const Header& header) {
  if (shut_) return;
  if (writing_ || !send_queue_.empty()) {
    EnqueueLocked(header);
    return;
  }
  // Nobody writes and nobody can start while we hold the lock, so this write cannot interleave
  // with another frame; what the link does not take at once is the writer's to finish.
  const auto bytes = EncodeHeader(header);
  const std::size_t written = link_->TryWrite(bytes);
  if (written == bytes.size()) return;
  send_queue_.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(written), bytes.end());
  send_cv_.NotifyOne();
}

void SessionCore::DeadlinesChangedLocked() {
  deadlines_changed_ = true;
  time_cv_.NotifyOne();
}

void SessionCore::ForgetLocked(Stream& stream) {
  stream.AssertSessionLocked();
  const auto armed = stream.UnregisterLocked();
  if (!armed) return;
  if (armed->open) open_deadlines_.erase({*armed->open, stream.id()});
  if (armed->close) close_deadlines_.erase({*armed->close, stream.id()});
  // Last: the session may hold the last reference to the stream.
  streams_.erase(stream.id());
}

void SessionCore::AddCloseDeadlineLocked(time_point deadline, std::uint32_t id) {
  close_deadlines_.insert({deadline, id});
  DeadlinesChangedLocked();
}

base::Result<std::shared_ptr<Stream>> SessionCore::Open() {
  base::MutexLock lock(mu_);
  if (shut_) return base::Fail(*err_);
  if (remote_go_away_) return base::Fail(ErrRemoteGoAway);
  if (next_id_ > kMaxStreamId) return base::Fail(ErrStreamsExhausted);
  const auto id = static_cast<std::uint32_t>(next_id_);
  next_id_ += 2;
  const time_point open_deadline = base::Monotonic().After(options_.stream_open_timeout);
  auto stream = std::shared_ptr<Stream>(new Stream(shared_from_this(), id, kInitialWindow,
                                                   options_.max_stream_window, open_deadline));
  streams_.emplace(id, stream);
  EnqueueLocked({.type = FrameType::kWindowUpdate,
                 .flags = flags::kSyn,
                 .stream_id = id,
                 .length = WindowAnnouncement()});
  open_deadlines_.insert({open_deadline, id});
  DeadlinesChangedLocked();
  return stream;
}

base::Result<std::shared_ptr<Stream>> SessionCore::Accept() {
  base::MutexLock lock(mu_);
  accept_cv_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) { return shut_ || !accept_queue_.empty(); });
  if (shut_) return base::Fail(*err_);
  auto stream = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  stream->AssertSessionLocked();
  if (stream->AcceptLocked(WindowAnnouncement())) {
    EnqueueLocked({.type = FrameType::kWindowUpdate,
                   .flags = flags::kAck,
                   .stream_id = stream->id(),
                   .length = WindowAnnouncement()});
  }
  return stream;
}

void SessionCore::GoAway() {
  base::MutexLock lock(mu_);
  if (local_go_away_) return;
  local_go_away_ = true;
  EnqueueLocked(
      {.type = FrameType::kGoAway, .length = static_cast<std::uint32_t>(GoAwayReason::kNormal)});
}

void SessionCore::Shutdown(const base::Error& err, std::optional<GoAwayReason> go_away) {
  base::MutexLock lock(mu_);
  if (shut_) {
    // A forced end cuts short what a Close left to flush: a stalled peer must not hold it up for
    // the write time-out.
    if (!go_away && flush_before_exit_ && !writer_done_) {
      flush_before_exit_ = false;
      send_cv_.NotifyAll();
      link_->Wake();
    }
    return;
  }
  // Go Away 0 went out already when it was asked for on its own; what is queued still goes.
  if (go_away == GoAwayReason::kNormal && local_go_away_) {
    flush_before_exit_ = true;
    FailLocked(err, std::nullopt);
    return;
  }
  FailLocked(err, go_away);
}

void SessionCore::FailLocked(const base::Error& err, std::optional<GoAwayReason> go_away) {
  if (shut_) return;
  if (go_away) {
    local_go_away_ = true;
    EnqueueLocked({.type = FrameType::kGoAway, .length = static_cast<std::uint32_t>(*go_away)});
    flush_before_exit_ = true;
  }
  shut_ = true;
  err_ = err;
  for (auto& [id, stream] : streams_) {
    stream->AssertSessionLocked();
    stream->SignalLocked();
  }
  accept_cv_.NotifyAll();
  send_cv_.NotifyAll();
  DeadlinesChangedLocked();
  // The writer wakes the link itself once it has sent what it must.
  if (!flush_before_exit_) link_->Wake();
}

void SessionCore::ReadLoop() {
  LinkReader reader(*link_, kReadBuffer);
  std::array<std::uint8_t, kHeaderSize> bytes{};
  for (;;) {
    auto ok = reader.ReadFull(bytes.data(), bytes.size());
    if (ok) {
      auto header = ParseHeader(bytes);
      if (!header) {
        ok = base::Fail(ProtocolError(header.error().Message()));
      } else {
        ok = HandleFrame(*header, reader);
      }
    }
    if (!ok) {
      base::MutexLock lock(mu_);
      if (base::Is(ok.error(), ErrProtocol)) {
        FailLocked(ok.error(), GoAwayReason::kProtocolError);
      } else if (!base::Is(ok.error(), ErrSessionShutdown)) {
        FailLocked(ok.error(), std::nullopt);
      }
      break;
    }
  }
  done_.Close();
}

base::Result<> SessionCore::HandleFrame(const Header& header, LinkReader& reader) {
  switch (header.type) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return HandleStreamFrame(header, reader);
    case FrameType::kPing:
      return HandlePing(header);
    case FrameType::kGoAway:
      return HandleGoAway(header);
  }
  return {};
}

base::Result<> SessionCore::HandleStreamFrame(const Header& header, LinkReader& reader) {
  const std::uint32_t payload = header.type == FrameType::kData ? header.length : 0;
  if (header.stream_id == 0) return base::Fail(ProtocolError("stream frame on stream 0"));
  AdmittedFrame admitted;
  {
    base::MutexLock lock(mu_);
    auto found = AdmitStreamFrameLocked(header, payload);
    if (!found) return base::Fail(found.error());
    admitted = std::move(*found);
  }
  // A frame for a stream already forgotten, or refused: what was in flight towards it is dropped.
  // Not under the lock: a peer slow to send the payload holds up only the reader.
  if (!admitted.stream) return reader.Skip(payload);

  // Data for the sink goes to it from the link reader's buffer, copied nowhere before; only what
  // it refuses is kept.
  std::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> data;
  if (payload > 0 && admitted.to_sink && payload <= reader.Capacity()) {
    auto view = reader.ReadView(payload);
    if (!view) return base::Fail(view.error());
    data = *view;
  } else if (payload > 0) {
    owned.resize(payload);
    if (auto ok = reader.ReadFull(owned.data(), owned.size()); !ok) return ok;
    data = owned;
  }
  base::MutexLock lock(mu_);
  const bool buffered = ReceiveStreamFrameLocked(*admitted.stream, header, data, std::move(owned));
  // A reader woken while we still held the lock would only wait for it again.
  lock.Unlock();
  if (buffered) admitted.stream->WakeReaders();
  return {};
}

base::Result<SessionCore::AdmittedFrame> SessionCore::AdmitStreamFrameLocked(
    const Header& header, std::uint32_t payload) {
  if (shut_) return base::Fail(ErrSessionShutdown);
  std::shared_ptr<Stream> stream;
  if (header.Has(flags::kSyn)) {
    if (!IsPeerId(header.stream_id)) {
      return base::Fail(ProtocolError(fmt::format("SYN on our stream id {}", header.stream_id)));
    }
    if (streams_.contains(header.stream_id)) {
      return base::Fail(ProtocolError(fmt::format("SYN on used id {}", header.stream_id)));
    }
    if (local_go_away_ || accept_queue_.size() >= options_.accept_backlog) {
      EnqueueAnswerLocked(
          {.type = FrameType::kWindowUpdate, .flags = flags::kRst, .stream_id = header.stream_id});
      return AdmittedFrame{};
    }
    // In 64 bits: the initial window and the largest delta together exceed 32.
    const std::uint64_t send_window = std::uint64_t{kInitialWindow} +
                                      (header.type == FrameType::kWindowUpdate ? header.length : 0);
    stream = std::shared_ptr<Stream>(
        new Stream(shared_from_this(), header.stream_id, send_window, kInitialWindow));
    streams_.emplace(header.stream_id, stream);
    accept_queue_.push_back(stream);
    accept_cv_.NotifyOne();
  } else {
    auto found = streams_.find(header.stream_id);
    if (found == streams_.end()) return AdmittedFrame{};
    stream = found->second;
  }
  stream->AssertSessionLocked();
  if (!header.Has(flags::kSyn) && header.type == FrameType::kWindowUpdate && header.length > 0) {
    stream->GrowSendWindowLocked(header.length);
  }
  if (header.Has(flags::kAck)) {
    if (const auto opened = stream->TakeOpenDeadlineLocked()) {
      open_deadlines_.erase({*opened, stream->id()});
      DeadlinesChangedLocked();
    }
  }
  if (!stream->FitsReceiveWindowLocked(payload)) {
    return base::Fail(ProtocolError(
        fmt::format("{} bytes beyond the window of stream {}", payload, stream->id())));
  }
  const bool to_sink = stream->SinkReadyLocked();
  return AdmittedFrame{.stream = std::move(stream), .to_sink = to_sink};
}

bool SessionCore::ReceiveStreamFrameLocked(Stream& stream, const Header& header,
                                           std::span<const std::uint8_t> data,
                                           std::vector<std::uint8_t> owned) {
  stream.AssertSessionLocked();
  return stream.ReceiveFrameLocked(header, data, std::move(owned));
}

base::Result<> SessionCore::HandlePing(const Header& header) {
  bool answered = false;
  {
    base::MutexLock lock(mu_);
    if (shut_) return base::Fail(ErrSessionShutdown);
    if (header.Has(flags::kSyn)) {
      EnqueueAnswerLocked(
          {.type = FrameType::kPing, .flags = flags::kAck, .length = header.length});
    } else if (header.Has(flags::kAck) && ping_deadline_ && header.length == ping_id_) {
      ping_deadline_.reset();
      deadlines_changed_ = true;
      answered = true;
    }
  }
  // Told once the lock is free: woken under it, the timekeeper would wake only to wait for it.
  if (answered) time_cv_.NotifyOne();
  return {};
}

base::Result<> SessionCore::HandleGoAway(const Header& header) {
  base::MutexLock lock(mu_);
  if (shut_) return base::Fail(ErrSessionShutdown);
  if (header.length == static_cast<std::uint32_t>(GoAwayReason::kNormal)) {
    remote_go_away_ = true;
    return {};
  }
  FailLocked(base::WrapWithMessage(ErrRemoteFailed,
                                   fmt::format("remote end sent go away {}", header.length)),
             std::nullopt);
  return {};
}

base::Result<> SessionCore::WriteFrame(std::span<const std::uint8_t> head,
                                       std::span<const std::uint8_t> body) {
  bool armed = false;
  auto ok = link_->WriteAll(head, body, [&] {
    if (armed) return;
    armed = true;
    base::MutexLock lock(mu_);
    write_deadline_ = base::Monotonic().After(options_.connection_write_timeout);
    DeadlinesChangedLocked();
  });
  if (armed) {
    base::MutexLock lock(mu_);
    write_deadline_.reset();
    DeadlinesChangedLocked();
  }
  return ok;
}

base::Result<> SessionCore::SendLocked(const Header& header, std::span<const std::uint8_t> payload,
                                       LinkWait wait) {
  if (shut_) return base::Fail(*err_);
  if (writing_ || !send_queue_.empty()) {
    EnqueueLocked(header, payload);
    return {};
  }
  writing_ = true;
  const auto head = EncodeHeader(header);
  const std::size_t total = head.size() + payload.size();
  base::Result<> ok;
  std::size_t written = total;
  {
    base::MutexUnlock unlocked(mu_);
    if (wait == LinkWait::kUntilWritten) {
      ok = WriteFrame(head, payload);
    } else {
      written = link_->TryWrite(head, payload);
    }
  }
  writing_ = false;
  if (written < total) {
    // The rest of this frame goes before anything queued while it was being written.
    std::vector<std::uint8_t> rest(total - written);
    auto out = rest.begin();
    if (written < head.size()) {
      out = std::copy(head.begin() + static_cast<std::ptrdiff_t>(written), head.end(), out);
      std::copy(payload.begin(), payload.end(), out);
    } else {
      std::copy(payload.begin() + static_cast<std::ptrdiff_t>(written - head.size()), payload.end(),
                out);
    }
    send_queue_.push_front(std::move(rest));
  }
  // The writer waits only for frames queued meanwhile, or for the end.
  if (!send_queue_.empty() || shut_) send_cv_.NotifyOne();
  if (ok) return {};
  if (!base::Is(ok.error(), ErrSessionShutdown)) FailLocked(ok.error(), std::nullopt);
  return base::Fail(*err_);
}

void SessionCore::WriteLoop() {
  std::deque<std::vector<std::uint8_t>> batch;
  for (;;) {
    {
      base::MutexLock lock(mu_);
      // A frame being written by an application thread is finished first, even when closing
      // without a flush: the link is freed once this loop has ended, and that thread is still
      // inside it. The end of the session has woken its write, so the wait is short.
      send_cv_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) {
        return !writing_ && (shut_ || !send_queue_.empty());
      });
      if (shut_ && (!flush_before_exit_ || send_queue_.empty())) break;
      batch.swap(send_queue_);
      writing_ = true;
    }
    base::Result<> ok;
    for (const auto& frame : batch) {
      ok = WriteFrame(frame, {});
      if (!ok) break;
    }
    batch.clear();
    base::MutexLock lock(mu_);
    writing_ = false;
    if (!ok) {
      if (!base::Is(ok.error(), ErrSessionShutdown)) FailLocked(ok.error(), std::nullopt);
      break;
    }
  }
  base::MutexLock lock(mu_);
  writer_done_ = true;
  DeadlinesChangedLocked();
  link_->Wake();
}

SessionCore::time_point SessionCore::NextDeadlineLocked() const {
  time_point next = time_point::max();
  if (write_deadline_) next = std::min(next, *write_deadline_);
  if (shut_) return next;
  if (ping_deadline_) next = std::min(next, *ping_deadline_);
  next = std::min(next, next_ping_);
  if (!open_deadlines_.empty()) next = std::min(next, open_deadlines_.begin()->first);
  if (!close_deadlines_.empty()) next = std::min(next, close_deadlines_.begin()->first);
  return next;
}

void SessionCore::ExpireLocked(time_point now) {
  if (write_deadline_ && now >= *write_deadline_) {
    write_deadline_.reset();
    if (shut_) {
      link_->Wake();
    } else {
      FailLocked(ErrWriteTimeout, std::nullopt);
    }
  }
  if (shut_) return;
  if (ping_deadline_ && now >= *ping_deadline_) {
    FailLocked(ErrKeepAliveTimeout, std::nullopt);
    return;
  }
  if (now >= next_ping_) {
    next_ping_ = base::Monotonic().After(options_.keep_alive_interval);
    if (!ping_deadline_) {
      ++ping_id_;
      // The answer's deadline counts from before the ping goes out; the ping is written here
      // when the link is idle, as answers are, so that an idle session's ping wakes no writer.
      ping_deadline_ = base::Monotonic().After(options_.connection_write_timeout);
      SendSmallLocked({.type = FrameType::kPing, .flags = flags::kSyn, .length = ping_id_});
    }
  }
  // Each reset forgets its stream, deadline and all. Held here meanwhile: the session's reference
  // may be the last.
  while (!open_deadlines_.empty() && now >= open_deadlines_.begin()->first) {
    const std::shared_ptr<Stream> stream = streams_.at(open_deadlines_.begin()->second);
    stream->AssertSessionLocked();
    stream->ResetLocked(ErrOpenTimeout);
  }
  while (!close_deadlines_.empty() && now >= close_deadlines_.begin()->first) {
    const std::shared_ptr<Stream> stream = streams_.at(close_deadlines_.begin()->second);
    stream->AssertSessionLocked();
    stream->ResetLocked(ErrCloseTimeout);
  }
}

void SessionCore::TimeLoop() {
  base::MutexLock lock(mu_);
  while (!writer_done_) {
    ExpireLocked(base::Monotonic().Now());
    deadlines_changed_ = false;
    base::Monotonic().WaitUntil(mu_, time_cv_, NextDeadlineLocked(), [&]() BELMORIC_REQUIRES(mu_) {
      return deadlines_changed_ || writer_done_;
    });
  }
}

}  // namespace belmoric::yamux
