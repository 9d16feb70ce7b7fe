/*
 * Plays the remote side of a yamux connection over a Unix socketpair, so that a test can drive a
 * session with frames of its own making. Send and SendBytes write what the test gives them,
 * Receive and ReceivesEnd read what the session wrote, and ReadFull gathers bytes that arrive in
 * pieces.
 */
#include "internal/yamux/testing/raw_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace belmoric::yamux::testing {

RawPeer::RawPeer() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  session_fd_ = fds[0];
  fd_ = fds[1];
}

RawPeer::~RawPeer() {
  // TakeSessionFd leaves -1 here, and the descriptor is then its new owner's to close.
  if (session_fd_ >= 0) ::close(session_fd_);
  ::close(fd_);
}

void RawPeer::ShrinkBuffers() {
  const int size = 4096;
  ::setsockopt(session_fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void RawPeer::SendBytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed far end into an error return instead of a SIGPIPE, which would
    // by default end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void RawPeer::Send(const Header& header, std::span<const std::uint8_t> payload) {
  // The header's length is not compared with the payload, so a test can send the two mismatched.
  const auto bytes = EncodeHeader(header);
  SendBytes(bytes);
  SendBytes(payload);
}

void RawPeer::Send(const Header& header, const std::string& payload) {
  Send(header, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

void RawPeer::CloseWrite() {
  ::shutdown(fd_, SHUT_WR);
}

bool RawPeer::ReadFull(std::uint8_t* out, std::size_t size, std::chrono::milliseconds limit) {
  // `limit` bounds each wait for more bytes, not the whole read.
  while (size > 0) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
    const ssize_t n = ::read(fd_, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Frame> RawPeer::Receive(std::chrono::milliseconds limit) {
  std::array<std::uint8_t, kHeaderSize> bytes{};
  if (!ReadFull(bytes.data(), bytes.size(), limit)) return std::nullopt;
  auto header = ParseHeader(bytes);
  if (!header) return std::nullopt;
  Frame frame{*header, {}};
  // In a window update the length is a credit, with no bytes behind it to read.
  if (header->type == FrameType::kData) {
    frame.payload.resize(header->length);
    if (!ReadFull(frame.payload.data(), frame.payload.size(), limit)) return std::nullopt;
  }
  return frame;
}

bool RawPeer::ReceivesEnd(std::chrono::milliseconds limit) {
  std::uint8_t buffer[4096];
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    // A reset connection counts as an end too.
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace belmoric::yamux::testing
