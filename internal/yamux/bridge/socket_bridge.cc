#include "internal/yamux/bridge/socket_bridge.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "internal/yamux/errors.h"

namespace belmoric::yamux {
namespace {

// One non-blocking send without SIGPIPE: bytes taken, 0 when the socket is full, -1 on failure.
ssize_t SendNow(int fd, std::span<const std::uint8_t> data) {
  for (;;) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// The most forwarded bytes left on a socket: what the writer needs the room of goes at once.
constexpr std::size_t kMaxHeld = 16 * 1024;

bool SetPeekOffset(int fd, int offset) {
  return ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) == 0;
}

bool HungUp(int fd) {
  pollfd state{fd, 0, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) != 0;
}

}  // namespace

SocketBridge::SocketBridge(std::shared_ptr<Stream> stream, int socket_fd,
                           std::span<std::uint8_t> scratch)
    : stream_(std::move(stream)),
      socket_fd_(socket_fd),
      scratch_(scratch),
      peek_offset_(SetPeekOffset(socket_fd, 0)) {}

SocketBridge::~SocketBridge() {
  stream_->ClearWatcher();
  stream_->ClearSink();
  (void)stream_->Close();
  // A socket closed with unread input resets its peer's instead of ending it.
  (void)ReleaseHeld();
  ::close(socket_fd_);
}

std::size_t SocketBridge::Offer(std::span<const std::uint8_t> data) {
  // A failure shows again to the loop's next send, which ends the bridge.
  const ssize_t n = SendNow(socket_fd_, data);
  if (n <= 0) return 0;
  std::array<std::uint8_t, kMaxHeld> buffer;
  base::MutexLock lock(held_mu_);
  // A failure here shows to the loop's next peek.
  (void)ReleaseHeldLocked(buffer);
  return static_cast<std::size_t>(n);
}

bool SocketBridge::ReleaseHeld() {
  base::MutexLock lock(held_mu_);
  return ReleaseHeldLocked(scratch_);
}

bool SocketBridge::ReleaseHeldLocked(std::span<std::uint8_t> buffer) {
  const std::size_t held = std::exchange(held_, 0);
  return Consume(held, buffer);
}

void SocketBridge::Abort() {
  stream_->Reset();
  ::shutdown(socket_fd_, SHUT_RDWR);
  inbound_done_ = true;
  outbound_done_ = true;
}

void SocketBridge::Pump(std::uint32_t socket_events, bool stream_changed) {
  if (socket_events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (socket_events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) input_ending_ = true;
  // A window that opened lets outbound go on with what it left on the socket.
  PumpOutbound();
  if (stream_changed || (socket_events & EPOLLOUT)) PumpInbound();
  if (outbound_eof_ && !outbound_done_) FinishOnHangUp();
}

bool SocketBridge::Consume(std::size_t size, std::span<std::uint8_t> buffer) {
  while (size > 0) {
    const ssize_t n = ::recv(socket_fd_, buffer.data(), std::min(size, buffer.size()), 0);
    if (n > 0) {
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// Taking bytes off a local socket tells its writer that there is room again, which wakes the
// writer's poller (gRPC watches for room on every read of the other end); woken on this
// processor, it would run before the frame is written and delay every message by its turn. So
// the bytes are peeked, forwarded, and only then taken off: a small message when the next inbound
// bytes go in (see held_), anything else at once.
void SocketBridge::PumpOutbound() {
  while (readable_ && !outbound_eof_ && !outbound_done_) {
    base::MutexLock lock(held_mu_);
    const ssize_t n = ::recv(socket_fd_, scratch_.data(), scratch_.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable_ = false;
      return;
    }
    if (n < 0) {
      Abort();
      return;
    }
    if (n == 0) {
      outbound_eof_ = true;
      if (!stream_->CloseWrite()) Abort();
      return;
    }
    const auto size = static_cast<std::size_t>(n);
    auto taken = stream_->TryWrite(scratch_.first(size));
    if (!taken || !SettleForwarded(size, *taken)) {
      Abort();
      return;
    }
    // The rest waits on the socket until the window opens, which the watcher reports.
    if (*taken < size) return;
    // Everything there was went: bytes that arrive later raise a new event.
    if (size < scratch_.size() && !input_ending_) readable_ = false;
  }
}

bool SocketBridge::SettleForwarded(std::size_t peeked, std::size_t taken) {
  held_ += taken;
  const bool whole = taken == peeked;
  if (peek_offset_ && whole && held_ <= kMaxHeld) return true;
  if (!ReleaseHeldLocked(scratch_)) return false;
  // The next peek starts with what the stream did not take.
  return !peek_offset_ || whole || SetPeekOffset(socket_fd_, 0);
}

void SocketBridge::PumpInbound() {
  while (!inbound_done_) {
    if (WantsWritable()) {
      const ssize_t n = SendNow(socket_fd_, std::span(pending_).subspan(pending_offset_));
      if (n < 0) {
        Abort();
        return;
      }
      if (n == 0) return;
      if (!ReleaseHeld()) {
        Abort();
        return;
      }
      pending_offset_ += static_cast<std::size_t>(n);
      if (pending_offset_ == pending_.size()) {
        // An idle bridge keeps no buffer.
        pending_ = {};
        pending_offset_ = 0;
      }
      continue;
    }
    // Only with nothing pending: an empty read lets the session's reader offer data again, which
    // must not overtake bytes still held here.
    auto read = stream_->TryRead(scratch_);
    if (!read) {
      // Our own close of the stream (the socket side is gone) ends this direction quietly.
      if (base::Is(read.error(), ErrStreamClosed)) {
        inbound_done_ = true;
      } else {
        Abort();
      }
      return;
    }
    if (!*read) return;
    if (**read == 0) {
      inbound_done_ = true;
      ::shutdown(socket_fd_, SHUT_WR);
      return;
    }
    const auto data = std::span<const std::uint8_t>(scratch_).first(**read);
    const ssize_t n = SendNow(socket_fd_, data);
    if (n < 0) {
      Abort();
      return;
    }
    pending_.assign(data.begin() + n, data.end());
    if (n > 0 && !ReleaseHeld()) {
      Abort();
      return;
    }
  }
}

void SocketBridge::FinishOnHangUp() {
  if (!HungUp(socket_fd_)) return;
  outbound_done_ = true;
  if (!inbound_done_) (void)stream_->Close();
  // The close ends inbound; without a signal of its own, it is seen here.
  PumpInbound();
}

}  // namespace belmoric::yamux
