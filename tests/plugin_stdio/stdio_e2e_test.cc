// The agent's side of a plugin's stdio (HostSession, ServeStdio and the socket bridges) with the
// plugin host service on a real gRPC server, against the test plugin as a real child process that
// speaks yamux on its standard input and output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/fd_hand_over.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/modules/plugin_runtime/session/host_session.h"
#include "internal/modules/plugin_runtime/session/serve_stdio.h"
#include "internal/yamux/bridge/socket_bridges.h"
#include "internal/yamux/errors.h"
#include "tests/grpc/harness.h"
#include "tests/plugin_stdio/plugin_child.h"

namespace belmoric::plugin_stdio::testing {
namespace {

using namespace std::chrono_literals;
using plugin_host::testing::BusProbe;
using plugin_host::testing::Harness;
using plugin_runtime::HostSession;

constexpr const char* kDone = "publish exchange=test.v1.done topic=done\n";

// A payload whose every position differs from its neighbours and whose pattern does not repeat
// at any short period, so that lost, doubled or reordered bytes show.
std::string Pattern(std::size_t size) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = kAlphabet[(i * 131 + i / 4099) % kAlphabet.size()];
  return out;
}

// One plugin start: the harness's service and server, the child, the agent's session on the
// child's pipes.
class StdioSessionE2ETest : public ::testing::Test {
 protected:
  void Launch(const std::string& script, yamux::Options options = {}) {
    harness_ = std::make_unique<Harness>();
    done_ = std::make_unique<BusProbe>(harness_->bus(), "test.v1.done",
                                       std::vector<std::string>{"done"});
    child_ = std::make_unique<PluginChild>(script, std::string(Harness::kOTP));
    ASSERT_TRUE(child_->started());
    auto session = HostSession::New(child_->TakeStdinWrite(), child_->TakeStdoutRead(), options);
    ASSERT_TRUE(session) << session.error().Message();
    session_ = std::move(*session);
  }

  void Serve() {
    serving_ = std::thread([this] { served_ = plugin_runtime::ServeStdio(*session_, server()); });
  }

  base::Result<> Served() {
    if (serving_.joinable()) serving_.join();
    return served_;
  }

  void TearDown() override {
    if (session_) (void)session_->ForceClose();
    if (serving_.joinable()) serving_.join();
    child_.reset();
    session_.reset();
    done_.reset();
    harness_.reset();
  }

  grpc::Server& server() { return harness_->server(); }

  std::unique_ptr<Harness> harness_;
  std::unique_ptr<BusProbe> done_;
  std::unique_ptr<PluginChild> child_;
  std::unique_ptr<HostSession> session_;
  std::thread serving_;
  base::Result<> served_;
};

TEST_F(StdioSessionE2ETest, RegistersPublishesReceivesAndCallsOverItsStdio) {
  const std::string big = Pattern(3 * 1024 * 1024 + 11);
  Launch(std::string("register name=demo\n"
                     "subscribe exchange=demo.v1.events topic=echo\n"
                     "receive\n"
                     "sleep ms=300  # the forwarder looks for the stream\n"
                     "publish exchange=demo.v1.events topic=echo payload=") +
         big +
         "\n"
         "expect-message topic=echo timeout_ms=20000\n"
         "rpc-open\n"
         "rpc-request exchange=nobody.v1.home method=m\n" +
         kDone);
  BusProbe echo(harness_->bus(), "demo.v1.events", {"echo"});
  Serve();
  ASSERT_TRUE(done_->Next(60s)) << "the plugin did not finish its script";

  auto published = echo.Next();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->envelope.source(), Harness::kPluginID);
  EXPECT_TRUE(published->envelope.payload() == big) << "published payload differs";

  // The last step's line may still be on its way: its publish is what the test waited for.
  auto steps = child_->Transcript();
  ASSERT_GE(steps.size(), 8u);
  EXPECT_EQ(steps[0]["code"], 0);
  EXPECT_EQ(steps[0]["assigned_id"], Harness::kPluginID);
  EXPECT_EQ(steps[5]["code"], 0);
  EXPECT_TRUE(steps[5]["payload"] == big) << "received payload differs";
  EXPECT_EQ(steps[7]["code"], 0);
  EXPECT_EQ(steps[7]["response"]["metadata"]["__rpc_error_source"], "internal");
  EXPECT_EQ(harness_->controller().WaitFor("admit", 1).size(), 1u);

  // The stop path's close: an expected end of serving, and the plugin ends at the end of its
  // input.
  ASSERT_TRUE(session_->ForceClose());
  EXPECT_TRUE(Served());
  EXPECT_EQ(child_->Wait().status, 0);
}

TEST_F(StdioSessionE2ETest, PluginDyingBeforeRegisterIsAServingError) {
  Launch("exit status=7\n");
  Serve();
  auto served = Served();
  ASSERT_FALSE(served);
  EXPECT_TRUE(base::Is(served.error(), yamux::ErrEndOfInput)) << served.error().Message();
  EXPECT_EQ(child_->Wait().status, 7);
  EXPECT_FALSE(session_->EndedByAgent());
}

TEST_F(StdioSessionE2ETest, PluginKilledAfterRegisterIsAServingError) {
  Launch(std::string("register name=demo\n") + kDone + "die signal=9\n");
  Serve();
  ASSERT_TRUE(done_->Next(60s));
  auto served = Served();
  ASSERT_FALSE(served);
  EXPECT_TRUE(base::Is(served.error(), yamux::ErrEndOfInput)) << served.error().Message();
  EXPECT_EQ(child_->Wait().signal, SIGKILL);
}

TEST_F(StdioSessionE2ETest, ForceCloseTwiceFromTwoThreadsWhileServing) {
  Launch(std::string("register name=demo\nrpc-open\n") + kDone);
  Serve();
  ASSERT_TRUE(done_->Next(60s));
  base::Result<> first, second;
  std::thread a([&] { first = session_->ForceClose(); });
  std::thread b([&] { second = session_->ForceClose(); });
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_TRUE(session_->ForceClose());
  EXPECT_TRUE(Served());
  EXPECT_EQ(child_->Wait().status, 0);
  // The plugin's RPC stream ended with the session, and the service heard of it.
  EXPECT_EQ(harness_->controller().WaitFor("stream_closed", 1).size(), 1u);
}

TEST_F(StdioSessionE2ETest, StreamBeyondTheBacklogOf256IsRefused) {
  // Nothing is accepted until the plugin has opened everything: its gRPC stream and 255 more
  // fill the backlog, so the 256th of the step (the session's 257th) is refused.
  Launch(std::string("open-streams count=256 wait_ms=1000\n"
                     "stderr-text opened\n"
                     "register name=demo\n") +
         kDone);
  ASSERT_EQ(child_->NextStderrLine(), "opened");
  std::vector<std::shared_ptr<yamux::Stream>> accepted;
  for (int i = 0; i < 256; ++i) {
    auto stream = session_->Accept();
    ASSERT_TRUE(stream) << stream.error().Message();
    accepted.push_back(*stream);
  }
  EXPECT_EQ(accepted.front()->id(), 2u);
  EXPECT_EQ(accepted.back()->id(), 512u);

  // The first is the plugin's gRPC channel; served now, it still registers.
  yamux::SocketBridges bridges;
  auto fd = bridges.Attach(accepted.front());
  ASSERT_TRUE(fd);
  grpc::AddInsecureChannelFromFd(&server(), base::HandOverFd(*fd));
  ASSERT_TRUE(done_->Next(60s));
  auto steps = child_->Transcript();
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[0]["refused"], nlohmann::json::array({256}));
  EXPECT_EQ(steps[2]["code"], 0);
  ASSERT_TRUE(session_->ForceClose());
}

TEST_F(StdioSessionE2ETest, PluginReportsWhatItWasGivenAndPlaysAProcessThatWillNotEnd) {
  Launch(std::string("report path=testplugin.report\n"
                     "register name=demo\n"
                     "stderr-json level=INFO msg=hello\n"
                     "stderr-text panic: boom  # crash output, as written\n"
                     "stderr-long bytes=70000\n"
                     "grandchild seconds=600\n"
                     "ignore-sigterm\n"
                     "ignore-eof\n") +
         kDone);
  Serve();
  // Read as it comes: the long line is more than the pipe holds.
  EXPECT_EQ(child_->NextStderrLine(), R"({"level":"INFO","msg":"hello"})");
  EXPECT_EQ(child_->NextStderrLine(), "panic: boom");
  EXPECT_EQ(child_->NextStderrLine(), std::string(70000, 'x'));
  ASSERT_TRUE(done_->Next(60s));

  std::ifstream report_file(child_->dir() + "/testplugin.report");
  const auto report = nlohmann::json::parse(report_file);
  EXPECT_EQ(report["argv"], nlohmann::json::array({child_->dir() + "/plugin"}));
  EXPECT_EQ(report["pid"], child_->pid());
  EXPECT_EQ(report["pgid"], child_->pid());
  EXPECT_EQ(report["environment"]["BELMORIC_AGENT_OTP"], Harness::kOTP);
  EXPECT_EQ(report["cwd"], std::filesystem::current_path().string());
  EXPECT_EQ(report["open_fds"], nlohmann::json::array({0, 1, 2}));
  EXPECT_EQ(report["blocked_signals"], nlohmann::json::array());
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
    EXPECT_FALSE(report["dispositions"].contains(std::to_string(sig))) << "signal " << sig;

  // The grandchild holds the plugin's stderr and nothing of its stdio.
  auto steps = child_->Transcript();
  ASSERT_GE(steps.size(), 6u);
  const int grandchild = steps[5]["pid"];
  struct stat ours {
  }, held{}, input{};
  ASSERT_EQ(::fstat(child_->stderr_fd(), &ours), 0);
  ASSERT_EQ(::stat(("/proc/" + std::to_string(grandchild) + "/fd/2").c_str(), &held), 0);
  EXPECT_EQ(ours.st_ino, held.st_ino);
  ASSERT_EQ(::stat(("/proc/" + std::to_string(grandchild) + "/fd/0").c_str(), &input), 0);
  EXPECT_TRUE(S_ISCHR(input.st_mode));

  // The end of its input does not end it, nor does SIGTERM: the first fatal signal it takes is
  // the SIGKILL.
  ASSERT_TRUE(session_->ForceClose());
  EXPECT_TRUE(Served());
  EXPECT_EQ(child_->NextStderrLine(), "belmoric-testplugin: session ended; going on regardless");
  ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
  EXPECT_EQ(child_->Wait().signal, SIGKILL);
  // The grandchild is still in the plugin's process group.
  EXPECT_EQ(::kill(-child_->pid(), SIGKILL), 0);
}

// The write time-out that cuts off a plugin that stopped reading runs on the simulated clock.
class StoppedReadingTest : public StdioSessionE2ETest, protected base::testing::SimulatedTime {};

TEST_F(StoppedReadingTest, HoldsTheAgentsWritesBackButNotItsReadsUntilTheWriteTimeOut) {
  yamux::Options options;
  options.keep_alive = false;
  Launch(std::string("register name=demo\n"
                     "open-streams count=1 wait_ms=0\n"
                     "stop-reading\n"
                     "stderr-text stopped\n") +
             kDone,
         options);
  // Served by hand, so that the plugin's second stream stays the test's: the first is its gRPC
  // channel.
  yamux::SocketBridges bridges;
  auto channel = session_->Accept();
  ASSERT_TRUE(channel);
  auto fd = bridges.Attach(*channel);
  ASSERT_TRUE(fd);
  grpc::AddInsecureChannelFromFd(&server(), base::HandOverFd(*fd));
  auto idle = session_->Accept();
  ASSERT_TRUE(idle);
  ASSERT_EQ(child_->NextStderrLine(), "stopped");

  // Writes towards a plugin that no longer reads fill the window and the pipe, then wait; the
  // one frame write that waits arms the write time-out.
  const std::string lots = Pattern(4 * 1024 * 1024);
  base::Result<std::size_t> written;
  std::thread writer([&] {
    written =
        (*idle)->Write(std::span(reinterpret_cast<const std::uint8_t*>(lots.data()), lots.size()));
  });
  ASSERT_TRUE(clock().WaitForPending(1));

  // The agent still reads: the plugin's publish arrives, though its answer can no longer reach
  // the plugin.
  ASSERT_TRUE(done_->Next(60s));
  EXPECT_FALSE(session_->Done().IsClosed());

  // The write time-out ends the session, as the plugin's doing.
  Advance(options.connection_write_timeout);
  writer.join();
  ASSERT_FALSE(written);
  EXPECT_TRUE(base::Is(written.error(), yamux::ErrWriteTimeout)) << written.error().Message();
  auto accepted = session_->Accept();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(base::Is(accepted.error(), yamux::ErrWriteTimeout));
  EXPECT_FALSE(session_->EndedByAgent());
}

}  // namespace
}  // namespace belmoric::plugin_stdio::testing
