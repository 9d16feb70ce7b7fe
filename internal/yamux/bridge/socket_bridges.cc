#include "internal/yamux/bridge/socket_bridges.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <span>
#include <vector>

#include "internal/base/os_error.h"
#include "internal/yamux/errors.h"

namespace belmoric::yamux {
namespace {

// One read of the stream by the inbound pump, which only runs while the socket is full; also the
// most it holds then.
constexpr std::size_t kInboundChunk = 64 * 1024;
// One read of the socket: room for a 64 KiB message with its gRPC framing, so that it crosses as
// one frame and wakes the peer once.
constexpr std::size_t kOutboundChunk = 128 * 1024;

base::Result<> SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "set non-blocking"));
  }
  return {};
}

}  // namespace

// What the two pumps of one bridge share; the last of them to end closes the descriptors.
struct SocketBridges::Pump {
  Pump(std::shared_ptr<Stream> s, int socket, int wake)
      : stream(std::move(s)), socket_fd(socket), wake_fd(wake) {}
  ~Pump() {
    stream->ClearSink();
    (void)stream->Close();
    ::close(socket_fd);
    ::close(wake_fd);
  }

  // Ends both directions at once: the stream is reset, the socket's owner sees the connection
  // end, and a pump waiting on the socket wakes.
  void Abort() {
    stream->Reset();
    ::shutdown(socket_fd, SHUT_RDWR);
    Wake();
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // Waits until the socket reports one of `events` (hang-up and errors always count); false when
  // woken for stop.
  bool WaitSocket(short events) {
    pollfd fds[2] = {{socket_fd, events, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return false;
      return true;
    }
  }

  // The session's reader delivers here directly while the socket takes the bytes at once; what
  // it does not take waits in the stream for Inbound.
  std::size_t Offer(std::span<const std::uint8_t> data) {
    for (;;) {
      const ssize_t n = ::send(socket_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      // Any failure shows again to Inbound, which ends the bridge.
      if (errno != EINTR) return 0;
    }
  }

  bool SendAll(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const ssize_t n = ::send(socket_fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitSocket(POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Stream to socket, for what the session's reader could not deliver itself.
  void Inbound() {
    std::vector<std::uint8_t> buffer(kInboundChunk);
    for (;;) {
      auto n = stream->Read(buffer);
      if (!n) {
        // Our own close of the stream (the socket side is gone) ends this direction quietly.
        if (!base::Is(n.error(), ErrStreamClosed)) Abort();
        return;
      }
      if (*n == 0) {
        inbound_finished = true;
        ::shutdown(socket_fd, SHUT_WR);
        return;
      }
      if (!SendAll(std::span(buffer).first(*n))) {
        Abort();
        return;
      }
    }
  }

  // Takes off the socket the `size` bytes that a peek has already forwarded.
  bool Consume(std::span<std::uint8_t> scratch, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(socket_fd, scratch.data(), size, 0);
      if (n > 0) {
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }

  // Socket to stream.
  //
  // Taking bytes off a local socket tells its writer that there is room again, which wakes the
  // writer's poller (gRPC watches for room on every read of the other end); woken on this
  // processor, it would run before the frame is written and delay every message by its turn. So
  // the bytes are peeked, forwarded, and only then taken off.
  void Outbound() {
    std::vector<std::uint8_t> buffer(kOutboundChunk);
    for (;;) {
      if (!WaitSocket(POLLIN)) return;
      const ssize_t n = ::recv(socket_fd, buffer.data(), buffer.size(), MSG_PEEK);
      if (n > 0) {
        const auto size = static_cast<std::size_t>(n);
        if (!stream->Write(std::span(buffer).first(size)) || !Consume(buffer, size)) {
          Abort();
          return;
        }
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) {
        Abort();
        return;
      }
      break;
    }
    // The socket's owner finished sending; it may go on reading until it closes its end, which
    // shows as a hang-up (or until both directions have finished, which shows the same way).
    if (!stream->CloseWrite()) {
      Abort();
      return;
    }
    if (!WaitSocket(0)) return;
    if (!inbound_finished) (void)stream->Close();
  }

  const std::shared_ptr<Stream> stream;
  const int socket_fd;
  const int wake_fd;
  std::atomic<bool> inbound_finished{false};
};

SocketBridges::~SocketBridges() {
  Stop();
}

base::Result<int> SocketBridges::Attach(std::shared_ptr<Stream> stream) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    stream->Reset();
    return base::Fail(base::Wrap(base::ErrnoError(errno), "socketpair"));
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    stream->Reset();
    return base::Fail(base::Wrap(base::ErrnoError(code), "eventfd"));
  }
  for (int fd : fds) {
    if (auto ok = SetNonBlocking(fd); !ok) {
      ::close(fds[0]);
      ::close(fds[1]);
      ::close(wake_fd);
      stream->Reset();
      return base::Fail(ok.error());
    }
  }
  auto pump = std::make_shared<Pump>(std::move(stream), fds[1], wake_fd);
  // The pump clears the sink before it lets go of the socket.
  pump->stream->SetSink(
      [raw = pump.get()](std::span<const std::uint8_t> data) { return raw->Offer(data); });
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(fds[0]);
      pump->Abort();
      return base::Fail(ErrSessionShutdown);
    }
    std::erase_if(pumps_, [](const std::weak_ptr<Pump>& p) { return p.expired(); });
    pumps_.push_back(pump);
    tasks_.Go("yamux bridge inbound", [pump] { pump->Inbound(); });
    tasks_.Go("yamux bridge outbound", [pump] { pump->Outbound(); });
  }
  return fds[0];
}

void SocketBridges::Stop() {
  std::vector<std::weak_ptr<Pump>> pumps;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    pumps.swap(pumps_);
  }
  for (auto& weak : pumps) {
    if (auto pump = weak.lock()) pump->Abort();
  }
  tasks_.Wait();
}

std::size_t SocketBridges::Active() const {
  std::lock_guard lock(mu_);
  std::size_t active = 0;
  for (const auto& pump : pumps_)
    active += pump.expired() ? 0 : 1;
  return active;
}

}  // namespace belmoric::yamux
