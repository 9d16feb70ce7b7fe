#include "internal/yamux/bridge/socket_bridges.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/unique_fd.h"
#include "internal/yamux/bridge/socket_bridge.h"
#include "internal/yamux/errors.h"
#include "internal/yamux/session.h"

namespace belmoric::yamux {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 4099) & 0xff);
  return bytes;
}

void MakeBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

bool WriteAllTo(int fd, const std::vector<std::uint8_t>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything until the end of the socket's input.
std::vector<std::uint8_t> ReadToEnd(int fd) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
}

std::vector<std::uint8_t> ReadStreamToEnd(Stream& stream) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = stream.Read(buffer);
    if (!n || *n == 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Two sessions on a socketpair with one stream between them: the near stream is the one bridged,
// the far stream is the peer's.
class StreamPairTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Options options;
    options.keep_alive = false;
    auto client = Session::Client(fds[0], fds[0], options);
    auto server = Session::Server(fds[1], fds[1], options);
    ASSERT_TRUE(client && server);
    near_session_ = std::move(*client);
    far_session_ = std::move(*server);
    auto opened = near_session_->Open();
    ASSERT_TRUE(opened);
    auto accepted = far_session_->Accept();
    ASSERT_TRUE(accepted);
    near_ = *opened;
    far_ = *accepted;
  }

  std::unique_ptr<Session> near_session_;
  std::unique_ptr<Session> far_session_;
  std::shared_ptr<Stream> near_;
  std::shared_ptr<Stream> far_;
};

// The near stream bridged to a socket that the test holds.
class SocketBridgesTest : public StreamPairTest {
 protected:
  void SetUp() override {
    StreamPairTest::SetUp();
    if (HasFatalFailure()) return;
    auto fd = bridges_.Attach(near_);
    ASSERT_TRUE(fd) << fd.error().Message();
    socket_ = *fd;
    MakeBlocking(socket_);
    // One byte each way, so that the open is acknowledged and no open deadline stays armed.
    const std::vector<std::uint8_t> hello = {42};
    ASSERT_TRUE(far_->Write(hello));
    std::uint8_t byte = 0;
    ASSERT_EQ(::recv(socket_, &byte, 1, 0), 1);
    ASSERT_TRUE(WriteAllTo(socket_, hello));
    std::vector<std::uint8_t> back(1);
    ASSERT_EQ(far_->Read(back).value_or(0), 1u);
  }

  void TearDown() override {
    bridges_.Stop();
    if (socket_ >= 0) ::close(socket_);
  }

  // Waits on the socket for its end, in real time and at most `limit`.
  bool SocketEnds(std::chrono::milliseconds limit = 10s) {
    pollfd fd{socket_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return false;
    std::uint8_t byte;
    const ssize_t n = ::recv(socket_, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  SocketBridges bridges_;
  int socket_ = -1;
};

TEST_F(SocketBridgesTest, CarriesLargeTransfersByteExactBothWaysAtOnce) {
  const auto up = Pattern(10 * 1024 * 1024 + 17);
  const auto down = Pattern(7 * 1024 * 1024 + 5);
  std::vector<std::uint8_t> at_peer;
  std::vector<std::uint8_t> at_socket;
  std::thread peer_reader([&] { at_peer = ReadStreamToEnd(*far_); });
  std::thread socket_reader([&] { at_socket = ReadToEnd(socket_); });
  std::thread peer_writer([&] {
    EXPECT_TRUE(far_->Write(down));
    EXPECT_TRUE(far_->CloseWrite());
  });
  ASSERT_TRUE(WriteAllTo(socket_, up));
  ::shutdown(socket_, SHUT_WR);
  peer_writer.join();
  peer_reader.join();
  socket_reader.join();
  EXPECT_TRUE(at_peer == up) << "peer got " << at_peer.size() << " of " << up.size();
  EXPECT_TRUE(at_socket == down) << "socket got " << at_socket.size() << " of " << down.size();
}

// The socket's owner watches for room as gRPC does, edge-triggered: every take of its bytes off
// the socket wakes it. A message it sent is taken off only as the answer goes in, so that an
// exchange wakes it once.
TEST_F(SocketBridgesTest, ForwardedMessagesLeaveTheSocketAsTheAnswerGoesIn) {
  const base::UniqueFd watch(::epoll_create1(EPOLL_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  epoll_event room{.events = EPOLLOUT | EPOLLET, .data = {}};
  ASSERT_EQ(::epoll_ctl(watch.get(), EPOLL_CTL_ADD, socket_, &room), 0);
  epoll_event seen{};
  // The first report says the socket has room at all.
  ASSERT_EQ(::epoll_wait(watch.get(), &seen, 1, 0), 1);
  const auto request = Pattern(3000);
  std::vector<std::uint8_t> at_peer(request.size());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WriteAllTo(socket_, request));
    std::size_t got = 0;
    while (got < at_peer.size()) {
      auto n = far_->Read(std::span(at_peer).subspan(got));
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    EXPECT_EQ(at_peer, request);
  }
  // Both requests crossed, and the bridge had taken the first one off before it forwarded the
  // second, if it did not hold them.
  EXPECT_EQ(::epoll_wait(watch.get(), &seen, 1, 0), 0);
  const auto answer = Pattern(500);
  ASSERT_TRUE(far_->Write(answer));
  std::vector<std::uint8_t> at_socket(answer.size());
  ASSERT_EQ(::recv(socket_, at_socket.data(), at_socket.size(), MSG_WAITALL),
            static_cast<ssize_t>(at_socket.size()));
  EXPECT_EQ(at_socket, answer);
  EXPECT_EQ(::epoll_wait(watch.get(), &seen, 1, 10000), 1);
}

TEST_F(SocketBridgesTest, EndOfSendingCrossesInEachDirectionAlone) {
  // The peer's FIN ends the socket's input while the socket can still send.
  ASSERT_TRUE(far_->CloseWrite());
  EXPECT_TRUE(SocketEnds());
  const std::vector<std::uint8_t> late = {1, 2, 3};
  ASSERT_TRUE(WriteAllTo(socket_, late));
  ::shutdown(socket_, SHUT_WR);
  EXPECT_EQ(ReadStreamToEnd(*far_), late);
}

TEST_F(SocketBridgesTest, ResetByThePeerEndsTheSocketAndTheBridge) {
  far_->Reset();
  EXPECT_TRUE(SocketEnds());
  const std::vector<std::uint8_t> data(1024, 7);
  // Writes fail once the bridge has let go of its end.
  base::Signal ended;
  std::thread writer([&] {
    while (WriteAllTo(socket_, data)) {
    }
    ended.Close();
  });
  EXPECT_TRUE(ended.WaitFor(10s));
  writer.join();
}

TEST_F(SocketBridgesTest, ClosedSocketFinishesTheStreamTowardsThePeer) {
  const std::vector<std::uint8_t> last = {9, 8, 7};
  ASSERT_TRUE(WriteAllTo(socket_, last));
  ::close(std::exchange(socket_, -1));
  // What was sent before the close arrives, then the end of the stream.
  EXPECT_EQ(ReadStreamToEnd(*far_), last);
}

TEST_F(SocketBridgesTest, EndedSessionEndsTheSocket) {
  far_session_->ForceClose();
  EXPECT_TRUE(SocketEnds());
}

TEST_F(SocketBridgesTest, SocketThatDoesNotReadHoldsThePeerBack) {
  const auto big = Pattern(10 * 1024 * 1024);
  const std::size_t armed = clock().Pending();
  far_->SetWriteDeadline(clock().Now() + 1s);
  base::Result<std::size_t> written;
  std::thread writer([&] { written = far_->Write(big); });
  // The peer's write waits for window: the bridge has stopped taking bytes off the stream.
  ASSERT_TRUE(clock().WaitForPending(armed + 1));
  Advance(1s);
  writer.join();
  ASSERT_FALSE(written);
  EXPECT_TRUE(base::Is(written.error(), ErrDeadline)) << written.error().Message();
  ASSERT_TRUE(far_->CloseWrite());
  const auto got = ReadToEnd(socket_);
  // At most a window or two in flight, one chunk in the pump, and what the socket buffers hold.
  EXPECT_GE(got.size(), 128u * 1024);
  EXPECT_LT(got.size(), 2u * 1024 * 1024);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
}

TEST_F(SocketBridgesTest, StopResetsStreamsAndRefusesNewOnes) {
  bridges_.Stop();
  EXPECT_EQ(bridges_.Active(), 0u);
  EXPECT_TRUE(SocketEnds());
  std::vector<std::uint8_t> buffer(16);
  auto n = far_->Read(buffer);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrStreamReset));
  auto another = near_session_->Open();
  ASSERT_TRUE(another);
  EXPECT_FALSE(bridges_.Attach(*another));
}

// One bridge pumped by hand on the test's thread, so that what it has forwarded and held at each
// step is known.
class SocketBridgeTest : public StreamPairTest {
 protected:
  void SetUp() override {
    StreamPairTest::SetUp();
    if (HasFatalFailure()) return;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    socket_ = fds[0];
    MakeBlocking(socket_);
    near_->SetWatcher([this] {
      base::MutexLock lock(changes_mu_);
      ++changes_;
      changed_.NotifyAll();
    });
    bridge_ = std::make_unique<SocketBridge>(near_, fds[1], scratch_);
  }

  void TearDown() override {
    bridge_.reset();
    ::close(socket_);
  }

  // Sends `bytes` into the bridge's socket and lets the bridge forward what it can. The socket
  // has room for them unless the bridge leaves bytes on it that it should have taken off.
  void Forward(std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT),
              static_cast<ssize_t>(bytes.size()));
    bridge_->Pump(EPOLLIN, false);
  }

  std::vector<std::uint8_t> ReadAtPeer(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t got = 0; got < size;) {
      auto n = far_->Read(std::span(out).subspan(got));
      if (!n || *n == 0) return {};
      got += *n;
    }
    return out;
  }

  int Changes() {
    base::MutexLock lock(changes_mu_);
    return changes_;
  }

  // Waits for the stream's watcher to have run more than `seen` times, at most 10 s of real time.
  bool ChangedSince(int seen) {
    base::MutexLock lock(changes_mu_);
    return base::testing::WaitBounded(changed_, changes_mu_, 10s, [&] { return changes_ > seen; });
  }

  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(128 * 1024);
  std::unique_ptr<SocketBridge> bridge_;
  int socket_ = -1;
  base::Mutex changes_mu_;
  base::CondVar changed_;
  int changes_ = 0;
};

// Small messages are held on the socket while they fit, then taken off together; a message that
// the window takes only part of goes on from the first byte the stream did not take, whatever was
// held before it; bytes offered inbound take the held ones off.
TEST_F(SocketBridgeTest, HeldBytesLeaveNothingOutAndSendNothingTwice) {
  constexpr std::size_t kChunk = 3000;
  // The window of 256 KiB closes inside the 88th message, with three messages held.
  constexpr std::size_t kChunks = 90;
  const auto up = Pattern(kChunks * kChunk);
  const auto chunk = [&](std::size_t i) { return std::span(up).subspan(i * kChunk, kChunk); };
  for (std::size_t i = 0; i < 2; ++i)
    Forward(chunk(i));
  const std::vector<std::uint8_t> inbound = {1, 2, 3};
  EXPECT_EQ(bridge_->Offer(inbound), inbound.size());
  std::vector<std::uint8_t> at_socket(inbound.size());
  ASSERT_EQ(::recv(socket_, at_socket.data(), at_socket.size(), MSG_WAITALL), 3);
  EXPECT_EQ(at_socket, inbound);
  for (std::size_t i = 2; i < kChunks; ++i)
    Forward(chunk(i));
  const std::size_t window = kInitialWindow;
  const int seen = Changes();
  EXPECT_TRUE(ReadAtPeer(window) == std::vector(up.begin(), up.begin() + window));
  // Reading half the window gives it back; once that arrives the bridge forwards the rest.
  ASSERT_TRUE(ChangedSince(seen));
  bridge_->Pump(0, true);
  ::shutdown(socket_, SHUT_WR);
  bridge_->Pump(EPOLLIN | EPOLLRDHUP, false);
  EXPECT_TRUE(ReadStreamToEnd(*far_) == std::vector(up.begin() + window, up.end()));
}

}  // namespace
}  // namespace belmoric::yamux
