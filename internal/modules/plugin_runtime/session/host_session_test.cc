#include "internal/modules/plugin_runtime/session/host_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/simulated_clock.h"
#include "internal/yamux/errors.h"
#include "internal/yamux/frame.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// The two pipes of a child's stdio, as the launch makes them: the agent keeps the write end of the
// child's input and the read end of its output; the plugin's ends stay with the test.
struct StdioPipes {
  StdioPipes() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    plugin_stdin = in[0];
    agent_stdin = in[1];
    agent_stdout = out[0];
    plugin_stdout = out[1];
  }
  ~StdioPipes() {
    if (plugin_stdin >= 0) ::close(plugin_stdin);
    if (plugin_stdout >= 0) ::close(plugin_stdout);
  }
  int plugin_stdin, agent_stdin, agent_stdout, plugin_stdout;
};

// Reads what the agent wrote to the plugin's input until it ends, in real time and at most
// `limit`; empty on time-out.
std::optional<std::vector<std::uint8_t>> ReadInputToEnd(int fd, std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
}

yamux::Options Quiet() {
  yamux::Options options;
  options.keep_alive = false;
  return options;
}

class HostSessionTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  std::unique_ptr<HostSession> NewSession(const yamux::Options& options = Quiet()) {
    auto made = HostSession::New(pipes_.agent_stdin, pipes_.agent_stdout, options);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }
  // The plugin's side as a yamux server on its ends of the pipes.
  std::unique_ptr<yamux::Session> PluginSide() {
    auto made = yamux::Session::Server(std::exchange(pipes_.plugin_stdin, -1),
                                       std::exchange(pipes_.plugin_stdout, -1), Quiet());
    EXPECT_TRUE(made);
    return made ? std::move(*made) : nullptr;
  }

  StdioPipes pipes_;
};

TEST_F(HostSessionTest, ForceCloseEndsThePluginsInputAtOnce) {
  auto session = NewSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Addr(), "stdio");
  ASSERT_TRUE(session->ForceClose());
  auto input = ReadInputToEnd(pipes_.plugin_stdin, 10s);
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->empty());
  EXPECT_TRUE(session->EndedByAgent());
}

TEST_F(HostSessionTest, ForceCloseDoesNotWaitBehindAWriteToAPluginThatStoppedReading) {
  ::signal(SIGPIPE, SIG_IGN);
  auto session = NewSession();
  ASSERT_TRUE(session);
  // One page of input (the session grew the pipe), which the answers to its pings soon fill.
  ASSERT_GT(::fcntl(pipes_.plugin_stdin, F_SETPIPE_SZ, 4096), 0);
  // The plugin pings and never reads: the answers fill its input, and the session's writer then
  // waits on the full pipe, its write time-out armed.
  std::array<std::uint8_t, yamux::kHeaderSize> ping{};
  ping[1] = static_cast<std::uint8_t>(yamux::FrameType::kPing);
  ping[3] = yamux::flags::kSyn;
  std::vector<std::uint8_t> pings;
  for (int i = 0; i < 20000; ++i)
    pings.insert(pings.end(), ping.begin(), ping.end());
  std::thread pinger([&] {
    // Ends with an error once the session has closed its end of the plugin's output.
    for (std::size_t at = 0; at < pings.size();) {
      const ssize_t n = ::write(pipes_.plugin_stdout, pings.data() + at, pings.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  ASSERT_TRUE(clock().WaitForPending(1));

  std::promise<base::Result<>> closed;
  std::thread closer([&] { closed.set_value(session->ForceClose()); });
  auto result = closed.get_future();
  const bool at_once = result.wait_for(10s) == std::future_status::ready;
  // Otherwise only the write time-out would end the wait.
  if (!at_once) Advance(10s);
  closer.join();
  pinger.join();
  ASSERT_TRUE(at_once) << "the close waited for the write to the full pipe";
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(session->EndedByAgent());
}

TEST_F(HostSessionTest, ForceCloseTwiceAndFromTwoThreadsReturnsTheOneCloseResult) {
  auto session = NewSession();
  ASSERT_TRUE(session);
  base::Result<> first, second;
  std::thread a([&] { first = session->ForceClose(); });
  std::thread b([&] { second = session->ForceClose(); });
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_TRUE(session->ForceClose());
  EXPECT_TRUE(session->Close());
  auto accepted = session->Accept();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(base::Is(accepted.error(), yamux::ErrSessionShutdown));
}

TEST_F(HostSessionTest, PluginThatExitsEndsAcceptWithItsError) {
  auto session = NewSession();
  ASSERT_TRUE(session);
  // The child's output closes: its end of the pipe goes away.
  ::close(std::exchange(pipes_.plugin_stdout, -1));
  auto accepted = session->Accept();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(base::Is(accepted.error(), yamux::ErrEndOfInput)) << accepted.error().Message();
  EXPECT_FALSE(session->EndedByAgent());
  // Closing afterwards reports how the session had ended, every time.
  for (int i = 0; i < 2; ++i) {
    auto closed = session->ForceClose();
    ASSERT_FALSE(closed);
    EXPECT_TRUE(base::Is(closed.error(), yamux::ErrEndOfInput));
  }
  EXPECT_FALSE(session->EndedByAgent());
}

TEST_F(HostSessionTest, AcceptsThePluginsStreamsAndDialsTowardsIt) {
  auto session = NewSession();
  ASSERT_TRUE(session);
  auto plugin = PluginSide();
  ASSERT_TRUE(plugin);

  auto opened = plugin->Open();
  ASSERT_TRUE(opened);
  const std::string hello = "from the plugin";
  ASSERT_TRUE((*opened)->Write(
      std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
  auto accepted = session->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)->id() % 2, 0u);
  std::string got(hello.size(), '\0');
  ASSERT_EQ((*accepted)
                ->Read(std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()))
                .value_or(0),
            hello.size());
  EXPECT_EQ(got, hello);

  auto dialed = session->Dial();
  ASSERT_TRUE(dialed);
  EXPECT_EQ((*dialed)->id() % 2, 1u);
  auto at_plugin = plugin->Accept();
  ASSERT_TRUE(at_plugin);
  EXPECT_EQ((*at_plugin)->id(), (*dialed)->id());

  ASSERT_TRUE(session->ForceClose());
  plugin->Done().Wait();
  EXPECT_FALSE(session->Dial());
}

TEST_F(HostSessionTest, UnansweredKeepAliveEndsTheSessionAsThePluginsFault) {
  yamux::Options options;
  options.keep_alive_interval = 30s;
  options.connection_write_timeout = 10s;
  auto session = NewSession(options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(30s);
  // The ping is out; the plugin never answers it.
  std::array<std::uint8_t, yamux::kHeaderSize> ping{};
  ASSERT_EQ(::read(pipes_.plugin_stdin, ping.data(), ping.size()),
            static_cast<ssize_t>(ping.size()));
  EXPECT_EQ(ping[1], static_cast<std::uint8_t>(yamux::FrameType::kPing));
  Advance(10s);
  auto accepted = session->Accept();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(base::Is(accepted.error(), yamux::ErrKeepAliveTimeout)) << accepted.error().Message();
  EXPECT_FALSE(session->EndedByAgent());
}

TEST_F(HostSessionTest, FailedStartStillClosesBothPipes) {
  yamux::Options options = Quiet();
  options.max_stream_window = 1024;
  auto made = HostSession::New(pipes_.agent_stdin, pipes_.agent_stdout, options);
  ASSERT_FALSE(made);
  // Both of the agent's ends are gone: the plugin's input ends and its output has no reader.
  auto input = ReadInputToEnd(pipes_.plugin_stdin, 10s);
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->empty());
  const std::uint8_t byte = 0;
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(pipes_.plugin_stdout, &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace belmoric::plugin_runtime
