/*
 * Moves the bytes of one yamux stream between application threads and its session, under the
 * session's lock. Incoming frames pass through ReceiveFrameLocked to DeliverLocked, which offers
 * them to a sink or queues them in chunks_ for Read and TryRead; CreditWindowLocked gives the
 * freed window back to the peer. Write and TryWrite cut outgoing data into frames and spend
 * send_window_, which GrowSendWindowLocked refills. A FIN in both directions, or an RST in either,
 * makes the session forget the stream.
 */
#include "internal/yamux/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/yamux/errors.h"

namespace belmoric::yamux {
namespace {

// Large enough to keep the system calls few and to carry a 64 KiB message with its framing in one
// frame, small enough that streams take turns on the link.
constexpr std::size_t kMaxDataFrame = 128 * 1024;

}  // namespace

// Copies from the front chunk onward until `out` is full or nothing is left. chunk_offset_ counts
// what the front chunk has already given: with chunks of 100 and 50 bytes, a read of 120 drops the
// first, sets the offset to 20 and leaves 30 bytes buffered.
std::size_t Stream::TakeBufferedLocked(std::span<std::uint8_t> out) {
  std::size_t taken = 0;
  while (taken < out.size() && !chunks_.empty()) {
    auto& chunk = chunks_.front();
    const std::size_t n = std::min(out.size() - taken, chunk.size() - chunk_offset_);
    std::memcpy(out.data() + taken, chunk.data() + chunk_offset_, n);
    taken += n;
    chunk_offset_ += n;
    if (chunk_offset_ == chunk.size()) {
      chunks_.pop_front();
      chunk_offset_ = 0;
    }
  }
  buffered_ -= taken;
  return taken;
}

void Stream::CreditWindowLocked(UpdateSend send) {
  if (remote_fin_ || reset_ || !registered_) return;
  const std::uint32_t max = core_->options().max_stream_window;
  // The window still open plus the bytes held here must stay within the maximum, so unread bytes
  // and those inside a sink are subtracted. With a maximum of 1000, 300 held and 200 of window
  // left, delta is 500 and is sent; with 301 held it is 499 and waits for more reading.
  const std::uint32_t delta = max - static_cast<std::uint32_t>(buffered_ + in_sink_) - recv_window_;
  if (delta < max / 2) return;
  recv_window_ += delta;
  const Header update{.type = FrameType::kWindowUpdate, .stream_id = id_, .length = delta};
  if (send == UpdateSend::kOnThisThread) {
    // A failed session shows at the next call; what was read stays read.
    (void)core_->SendLocked(update);
  } else {
    core_->SendSmallLocked(update);
  }
}

base::Result<std::optional<std::size_t>> Stream::ReadBufferedLocked(std::span<std::uint8_t> out,
                                                                    UpdateSend send) {
  // The order decides what a reader sees: a reset or a local close hides buffered data, while
  // buffered data comes ahead of the peer's FIN and of a session error. An empty `out` gets 0
  // without waiting.
  if (reset_) return base::Fail(*reset_);
  if (read_closed_) return base::Fail(ErrStreamClosed);
  if (buffered_ > 0 || out.empty()) {
    const std::size_t n = TakeBufferedLocked(out);
    CreditWindowLocked(send);
    return n;
  }
  if (remote_fin_) return std::size_t{0};
  if (auto err = core_->ErrLocked()) return base::Fail(*err);
  sink_ready_ = true;
  return std::nullopt;
}

base::Result<std::size_t> Stream::Read(std::span<std::uint8_t> out) {
  base::MutexLock lock(core_->mu_);
  for (;;) {
    auto n = ReadBufferedLocked(out, UpdateSend::kOnThisThread);
    if (!n) return base::Fail(n.error());
    if (*n) return **n;
    // Buffered data wins over an expired deadline, because it is looked for first. The deadline is
    // copied so that the wait can notice a change to it and the loop can start over with the new
    // one.
    const time_point deadline = read_deadline_;
    if (base::Monotonic().Now() >= deadline) return base::Fail(ErrDeadline);
    base::Monotonic().WaitUntil(core_->mu_, cv_, deadline, [&]() BELMORIC_REQUIRES(core_->mu_) {
      return reset_ || buffered_ > 0 || remote_fin_ || read_closed_ || core_->ErrLocked() ||
             read_deadline_ != deadline;
    });
  }
}

base::Result<std::optional<std::size_t>> Stream::TryRead(std::span<std::uint8_t> out) {
  base::MutexLock lock(core_->mu_);
  return ReadBufferedLocked(out, UpdateSend::kWithoutWaiting);
}

base::Result<std::size_t> Stream::TryWrite(std::span<const std::uint8_t> data) {
  base::MutexLock lock(core_->mu_);
  std::size_t sent = 0;
  // The checks run at least once, so an empty `data` still reports a reset, closed or failed
  // stream; Write skips its loop then and returns 0.
  do {
    if (reset_) return base::Fail(*reset_);
    if (local_fin_) return base::Fail(ErrStreamClosed);
    if (auto err = core_->ErrLocked()) return base::Fail(*err);
    const std::size_t n = std::min({data.size() - sent, kMaxDataFrame, std::size_t(send_window_)});
    if (n == 0) break;
    send_window_ -= n;
    sent += n;
    auto ok = core_->SendLocked(
        {.type = FrameType::kData, .stream_id = id_, .length = static_cast<std::uint32_t>(n)},
        data.subspan(sent - n, n), SessionCore::LinkWait::kNone);
    if (!ok) return base::Fail(ok.error());
  } while (sent < data.size());
  return sent;
}

base::Result<std::size_t> Stream::Write(std::span<const std::uint8_t> data) {
  base::MutexLock lock(core_->mu_);
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (reset_) return base::Fail(*reset_);
    if (local_fin_) return base::Fail(ErrStreamClosed);
    if (auto err = core_->ErrLocked()) return base::Fail(*err);
    if (send_window_ == 0) {
      const time_point deadline = write_deadline_;
      if (base::Monotonic().Now() >= deadline) return base::Fail(ErrDeadline);
      base::Monotonic().WaitUntil(core_->mu_, cv_, deadline, [&]() BELMORIC_REQUIRES(core_->mu_) {
        return send_window_ > 0 || reset_ || local_fin_ || core_->ErrLocked() ||
               write_deadline_ != deadline;
      });
      continue;
    }
    // A frame carries no more than the data left, the frame limit and the open window allow. For
    // 300 KiB with a window of 200 KiB the frames are 128 and 72 KiB, and the next turn waits if
    // the window is still closed.
    const std::size_t n = std::min({data.size() - sent, kMaxDataFrame, std::size_t(send_window_)});
    send_window_ -= n;
    sent += n;
    auto ok = core_->SendLocked(
        {.type = FrameType::kData, .stream_id = id_, .length = static_cast<std::uint32_t>(n)},
        data.subspan(sent - n, n));
    if (!ok) return base::Fail(ok.error());
  }
  return sent;
}

base::Result<> Stream::CloseWriteLocked() {
  if (local_fin_ || reset_ || !registered_) return {};
  local_fin_ = true;
  cv_.NotifyAll();
  core_->EnqueueLocked({.type = FrameType::kWindowUpdate, .flags = flags::kFin, .stream_id = id_});
  if (remote_fin_) core_->ForgetLocked(*this);
  return {};
}

base::Result<> Stream::CloseWrite() {
  base::MutexLock lock(core_->mu_);
  return CloseWriteLocked();
}

base::Result<> Stream::Close() {
  base::MutexLock lock(core_->mu_);
  if (!read_closed_) {
    read_closed_ = true;
    chunks_.clear();
    chunk_offset_ = 0;
    // Zeroed before the credit is worked out, so that the dropped bytes count as freed window.
    buffered_ = 0;
    CreditWindowLocked(UpdateSend::kWithoutWaiting);
    cv_.NotifyAll();
  }
  auto closed = CloseWriteLocked();
  // Armed once, however often Close is called; a peer that has already finished, or a stream
  // already forgotten, needs no time-out.
  if (!remote_fin_ && !close_deadline_ && registered_) {
    close_deadline_ = base::Monotonic().After(core_->options().stream_close_timeout);
    core_->AddCloseDeadlineLocked(*close_deadline_, id_);
  }
  return closed;
}

void Stream::Reset() {
  base::MutexLock lock(core_->mu_);
  ResetLocked(ErrStreamReset);
}

void Stream::ResetLocked(const base::Error& reason) {
  if (reset_ || !registered_) return;
  // Set before the session forgets the stream, so that the waiters woken by that find the reason.
  reset_ = reason;
  core_->EnqueueLocked({.type = FrameType::kWindowUpdate, .flags = flags::kRst, .stream_id = id_});
  core_->ForgetLocked(*this);
}

std::optional<Stream::ArmedDeadlines> Stream::UnregisterLocked() {
  if (!registered_) return std::nullopt;
  registered_ = false;
  ArmedDeadlines armed{.open = std::exchange(open_deadline_, std::nullopt),
                       .close = std::exchange(close_deadline_, std::nullopt)};
  SignalLocked();
  return armed;
}

bool Stream::AcceptLocked(std::uint32_t window) {
  if (!registered_ || reset_) return false;
  recv_window_ += window;
  return true;
}

void Stream::GrowSendWindowLocked(std::uint32_t delta) {
  // Only a closed window holds a sender back (a Write waits, a TryWrite stops, at 0); one still
  // open wakes nobody.
  const bool was_closed = send_window_ == 0;
  send_window_ += delta;
  if (was_closed) SignalLocked();
}

std::optional<Stream::time_point> Stream::TakeOpenDeadlineLocked() {
  return std::exchange(open_deadline_, std::nullopt);
}

bool Stream::ReceiveFrameLocked(const Header& header, std::span<const std::uint8_t> data,
                                std::vector<std::uint8_t> owned) {
  const bool fin = header.Has(flags::kFin);
  bool buffered = false;
  if (!data.empty()) {
    // Only now, with the payload in hand: a window credited while it was on its way must not
    // count it as consumed.
    recv_window_ -= static_cast<std::uint32_t>(data.size());
    buffered = DeliverLocked(data, std::move(owned), fin);
  }
  // registered_ is checked again because the lock is released while a sink runs, and the stream
  // may have ended meanwhile. The payload was buffered first, so a reader gets it before the end.
  if (fin && registered_ && !remote_fin_) {
    remote_fin_ = true;
    if (local_fin_) core_->ForgetLocked(*this);
    SignalLocked();
  }
  if (header.Has(flags::kRst) && registered_) {
    reset_ = ErrStreamReset;
    core_->ForgetLocked(*this);
  }
  if (buffered && watcher_) watcher_();
  return buffered;
}

bool Stream::DeliverLocked(std::span<const std::uint8_t> data, std::vector<std::uint8_t> owned,
                           bool fin) {
  if (!registered_) return false;
  std::size_t taken = 0;
  if (SinkReadyLocked()) {
    // A copy, because SetSink may replace sink_ while the lock is released. in_sink_ shows
    // CreditWindowLocked and ClearSink that these bytes are still with the sink.
    const Sink sink = sink_;
    in_sink_ = data.size();
    {
      base::MutexUnlock unlocked(core_->mu_);
      taken = std::min(sink(data), data.size());
    }
    in_sink_ = 0;
    if (clearing_sink_) cv_.NotifyAll();
    data = data.subspan(taken);
    if (!data.empty()) sink_ready_ = false;
    // Closed, reset or forgotten while the sink ran: as if it had happened before.
    if (!registered_) return false;
  }
  if (read_closed_) {
    // A peer that finishes with this frame needs no more window.
    if (!fin) CreditWindowLocked(UpdateSend::kWithoutWaiting);
    return false;
  }
  if (!data.empty()) {
    buffered_ += data.size();
    // The frame's own vector is moved in only when all of it is still to be buffered. After a sink
    // took 400 of 1000 bytes, the remaining 600 are copied.
    if (owned.size() == data.size()) {
      chunks_.push_back(std::move(owned));
    } else {
      chunks_.emplace_back(data.begin(), data.end());
    }
  }
  // What the sink took counts as read.
  if (taken > 0) CreditWindowLocked(UpdateSend::kWithoutWaiting);
  return !data.empty();
}

void Stream::SetSink(Sink sink) {
  base::MutexLock lock(core_->mu_);
  sink_ = std::move(sink);
  sink_ready_ = false;
}

void Stream::ClearSink() {
  base::MutexLock lock(core_->mu_);
  sink_ready_ = false;
  clearing_sink_ = true;
  // The wait lets go of the lock, which the session's reader needs to come back from the sink and
  // clear in_sink_.
  cv_.Wait(core_->mu_, [&]() BELMORIC_REQUIRES(core_->mu_) { return in_sink_ == 0; });
  clearing_sink_ = false;
  sink_ = nullptr;
}

void Stream::SignalLocked() {
  cv_.NotifyAll();
  if (watcher_) watcher_();
}

void Stream::SetWatcher(Watcher watcher) {
  base::MutexLock lock(core_->mu_);
  watcher_ = std::move(watcher);
}

void Stream::ClearWatcher() {
  // The watcher runs only with the session's lock held.
  base::MutexLock lock(core_->mu_);
  watcher_ = nullptr;
}

void Stream::SetReadDeadline(time_point deadline) {
  base::MutexLock lock(core_->mu_);
  read_deadline_ = deadline;
  // A waiting Read compares the deadline it began with to this one, so the wake-up makes it wait
  // anew.
  cv_.NotifyAll();
}

void Stream::SetWriteDeadline(time_point deadline) {
  base::MutexLock lock(core_->mu_);
  write_deadline_ = deadline;
  cv_.NotifyAll();
}

}  // namespace belmoric::yamux
