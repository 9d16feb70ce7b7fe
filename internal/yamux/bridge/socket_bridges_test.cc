#include "internal/yamux/bridge/socket_bridges.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>
#include <thread>
#include <vector>

#include "internal/base/testing/simulated_clock.h"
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

// Two sessions on a socketpair with one stream between them: the near stream is bridged to a
// socket that the test holds, the far stream is the peer's.
class SocketBridgesTest : public ::testing::Test, protected base::testing::SimulatedTime {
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
    far_ = *accepted;
    auto fd = bridges_.Attach(*opened);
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

  std::unique_ptr<Session> near_session_;
  std::unique_ptr<Session> far_session_;
  std::shared_ptr<Stream> far_;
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

}  // namespace
}  // namespace belmoric::yamux
