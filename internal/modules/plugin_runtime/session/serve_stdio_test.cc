#include "internal/modules/plugin_runtime/session/serve_stdio.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/base/testing/thread_census.h"
#include "internal/yamux/errors.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

yamux::Options QuietOptions() {
  yamux::Options options;
  options.keep_alive = false;
  return options;
}

// A gRPC server with no port, the agent's session on one side of two pipes and the plugin's
// yamux server on the other, with ServeStdio running on a task.
class ServeStdioTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kMaxStreams = 2;
  explicit ServeStdioTest(std::size_t max_streams = kMaxStreams)
      : budget_{.plugin_descriptors = max_streams * kDescriptorsPerStream,
                .refused = [this](StreamRefusal refusal) { refusals_.push_back(refusal); }} {}

  void SetUp() override {
    static const bool kLibraryKept = (grpc_init(), true);
    (void)kLibraryKept;
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    auto session = HostSession::New(in[1], out[0], QuietOptions());
    ASSERT_TRUE(session);
    session_ = std::move(*session);
    plugin_stdout_ = out[1];
    auto plugin = yamux::Session::Server(in[0], ::dup(out[1]), QuietOptions());
    ASSERT_TRUE(plugin);
    plugin_ = std::move(*plugin);
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&unimplemented_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    serving_ = std::thread([this] { served_ = ServeStdio(*session_, *server_, budget_); });
  }

  void TearDown() override {
    if (session_) (void)session_->ForceClose();
    if (serving_.joinable()) serving_.join();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
    plugin_.reset();
    if (plugin_stdout_ >= 0) ::close(plugin_stdout_);
  }

  base::Result<> Served() {
    serving_.join();
    return served_;
  }

  // Opens a stream and starts HTTP/2 on it, as a plugin's channel does. The writes of a stream
  // that the agent refuses fail; reading it shows that.
  std::shared_ptr<yamux::Stream> OpenConnection() {
    auto stream = plugin_->Open();
    if (!stream) return nullptr;
    const std::uint8_t settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    if ((*stream)->Write(Bytes("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")))
      (void)(*stream)->Write(settings);
    return *stream;
  }

  // Reads the header of the server's first frame; false when the stream ends first.
  static bool FirstFrameHeader(yamux::Stream& stream, std::uint8_t (&header)[9]) {
    std::size_t got = 0;
    while (got < sizeof header) {
      auto n = stream.Read(std::span(header + got, sizeof header - got));
      if (!n || *n == 0) return false;
      got += *n;
    }
    return true;
  }

  StreamBudget budget_;
  std::unique_ptr<HostSession> session_;
  std::unique_ptr<yamux::Session> plugin_;
  int plugin_stdout_ = -1;
  // A server needs one service; this one answers every call as unimplemented.
  grpc::CallbackGenericService unimplemented_;
  std::unique_ptr<grpc::Server> server_;
  std::thread serving_;
  base::Result<> served_;
  std::vector<std::shared_ptr<yamux::Stream>> served_streams_;
  // Written by the serving task until it has been joined.
  std::vector<StreamRefusal> refusals_;
};

TEST_F(ServeStdioTest, EveryStreamThePluginOpensIsAConnectionOfTheServerUpToTheLimit) {
  for (std::size_t i = 0; i < kMaxStreams; ++i) {
    // An HTTP/2 client preface and an empty SETTINGS frame; the server answers with its own
    // SETTINGS.
    auto stream = OpenConnection();
    ASSERT_TRUE(stream);
    std::uint8_t header[9];
    ASSERT_TRUE(FirstFrameHeader(*stream, header));
    EXPECT_EQ(header[3], 4) << "frame type";
    served_streams_.push_back(stream);
  }
  for (int beyond_limit = 1; beyond_limit <= 2; ++beyond_limit) {
    auto beyond = plugin_->Open();
    ASSERT_TRUE(beyond);
    std::uint8_t byte;
    auto n = (*beyond)->Read(std::span(&byte, 1));
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), yamux::ErrStreamReset)) << n.error().Message();
  }
  // Each refusal is told after its reset: counted once serving has ended.
  ASSERT_TRUE(session_->ForceClose());
  EXPECT_TRUE(Served());
  EXPECT_EQ(refusals_, std::vector<StreamRefusal>(2, StreamRefusal::kPluginLimit));
}

TEST_F(ServeStdioTest, SessionTheAgentClosedIsTheExpectedEnd) {
  ASSERT_TRUE(session_->ForceClose());
  EXPECT_TRUE(Served());
}

TEST_F(ServeStdioTest, PluginWhoseOutputEndsIsAServingError) {
  plugin_.reset();
  ::close(std::exchange(plugin_stdout_, -1));
  auto served = Served();
  ASSERT_FALSE(served);
  EXPECT_TRUE(base::Is(served.error(), yamux::ErrEndOfInput)) << served.error().Message();
  EXPECT_EQ(served.error().Message(), "plugin stdio session ended: end of input");
}

// A limit below what one stream costs still lets the plugin connect: its first stream is served
// whatever the limits, and only further ones are refused.
class ServeStdioLimitBelowOneStreamTest : public ServeStdioTest,
                                          public ::testing::WithParamInterface<std::size_t> {
 protected:
  ServeStdioLimitBelowOneStreamTest() : ServeStdioTest(0) {
    budget_.plugin_descriptors = GetParam();
  }
};

TEST_P(ServeStdioLimitBelowOneStreamTest, TheFirstStreamIsServedAndNoOther) {
  auto first = OpenConnection();
  ASSERT_TRUE(first);
  std::uint8_t header[9];
  ASSERT_TRUE(FirstFrameHeader(*first, header));
  auto second = OpenConnection();
  ASSERT_TRUE(second);
  EXPECT_FALSE(FirstFrameHeader(*second, header));
  ASSERT_TRUE(session_->ForceClose());
  EXPECT_TRUE(Served());
  EXPECT_EQ(refusals_, std::vector<StreamRefusal>{StreamRefusal::kPluginLimit});
}

INSTANTIATE_TEST_SUITE_P(Limits, ServeStdioLimitBelowOneStreamTest, ::testing::Values(0, 1));

// The other plugins' streams hold all that the streams of every plugin may hold together.
class ServeStdioSharedLimitTest : public ServeStdioTest {
 protected:
  static constexpr std::size_t kShared = 8 * kDescriptorsPerStream;
  ServeStdioSharedLimitTest() : ServeStdioTest(4) {
    budget_.shared = shared_;
    budget_.shared_descriptors = kShared;
    budget_.released = [this] {
      base::MutexLock lock(released_mu_);
      released_.NotifyAll();
    };
    shared_->Take(kShared);
  }

  bool IsServed(const std::shared_ptr<yamux::Stream>& stream) {
    std::uint8_t header[9];
    if (!stream || !FirstFrameHeader(*stream, header)) return false;
    served_streams_.push_back(stream);
    return true;
  }

  // The bridges give a stream's descriptors back on their own thread once it has ended.
  bool HeldComesTo(std::size_t held) {
    base::MutexLock lock(released_mu_);
    return base::testing::WaitBounded(released_, released_mu_, 10s,
                                      [&] { return shared_->Held() == held; });
  }

  const std::shared_ptr<DescriptorCount> shared_ = std::make_shared<DescriptorCount>();
  base::Mutex released_mu_;
  base::CondVar released_;
};

TEST_F(ServeStdioSharedLimitTest, StreamsBeyondWhatAllPluginsMayHoldAreRefusedButTheFirst) {
  // The first is the plugin's connection, which is served even beyond the shared bound.
  ASSERT_TRUE(IsServed(OpenConnection()));
  EXPECT_EQ(shared_->Held(), kShared + kDescriptorsPerStream);
  ASSERT_FALSE(IsServed(OpenConnection()));

  // Another plugin's streams end: room for one again, taken by the first that comes.
  shared_->Give(2 * kDescriptorsPerStream);
  ASSERT_TRUE(IsServed(OpenConnection()));
  ASSERT_FALSE(IsServed(OpenConnection()));
  EXPECT_EQ(shared_->Held(), kShared);

  // A stream that the plugin ends gives its room back to every plugin.
  served_streams_.back()->Reset();
  served_streams_.pop_back();
  ASSERT_TRUE(HeldComesTo(kShared - kDescriptorsPerStream));
  ASSERT_TRUE(IsServed(OpenConnection()));

  // So do those still open when the session ends.
  ASSERT_TRUE(session_->ForceClose());
  EXPECT_TRUE(Served());
  EXPECT_EQ(shared_->Held(), kShared - 2 * kDescriptorsPerStream);
  EXPECT_EQ(refusals_, std::vector<StreamRefusal>(2, StreamRefusal::kSharedLimit));
}

// With the cap the agent serves plugins with. Each served stream holds a socket pair, more in all
// than the soft limit on descriptors that some shells and service managers give (512, 1024): the
// test raises it towards the hard limit as far as it needs.
class ServeStdioManyStreamsTest : public ServeStdioTest {
 protected:
  static constexpr std::size_t kMaxServedStreams =
      kDefaultPluginStreamDescriptors / kDescriptorsPerStream;
  ServeStdioManyStreamsTest() : ServeStdioTest(kMaxServedStreams) {}

  void SetUp() override {
    constexpr rlim_t kNeeded = 2 * kMaxServedStreams + 256;
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < kNeeded) {
      ASSERT_GE(limit.rlim_max, kNeeded) << "the test needs " << kNeeded << " descriptors";
      limit.rlim_cur = kNeeded;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ServeStdioTest::SetUp();
  }
};

TEST_F(ServeStdioManyStreamsTest, ThreadsDoNotGrowWithTheStreamsAPluginHoldsOpen) {
  auto first = OpenConnection();
  ASSERT_TRUE(first);
  std::uint8_t header[9];
  ASSERT_TRUE(FirstFrameHeader(*first, header));
  served_streams_.push_back(first);
  // gRPC's pools are left out: some are sized by the machine's processors.
  const long with_one = base::testing::ThreadCensus::Of().Own();

  std::vector<std::shared_ptr<yamux::Stream>> more;
  for (int i = 1; i < 1000; ++i) {
    auto stream = OpenConnection();
    ASSERT_TRUE(stream);
    more.push_back(stream);
  }
  // Every one is either served, which the server's first frame shows, or refused beyond the cap.
  std::size_t served = 1;
  for (auto& stream : more)
    served += FirstFrameHeader(*stream, header) ? 1 : 0;
  EXPECT_EQ(served, kMaxServedStreams);
  EXPECT_LE(base::testing::ThreadCensus::Of().Own(), with_one + 16)
      << "with one stream: " << with_one;
}

}  // namespace
}  // namespace belmoric::plugin_runtime
