#include "internal/bus/saferecv/saferecv.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/bus/socket/errors.h"
#include "internal/logging/logger.h"
#include "internal/logging/test_support.h"

namespace belmoric::bus::saferecv {
namespace {

using namespace std::chrono_literals;

// A socket whose receive does what the test says: throw, or return a fixed outcome.
class ScriptedSocket final : public socket::Socket {
 public:
  explicit ScriptedSocket(std::function<base::Result<socket::Message>()> recv)
      : recv_(std::move(recv)) {}
  base::Result<> Listen(std::string_view) override { return {}; }
  base::Result<> Dial(std::string_view) override { return {}; }
  base::Result<> Send(socket::Message) override { return {}; }
  base::Result<socket::Message> Recv() override { return recv_(); }
  base::Result<> SetOption(std::string_view, const socket::OptionValue&) override { return {}; }
  base::Result<socket::SocketContextPtr> OpenContext() override {
    return base::Fail(socket::ErrNotSupported);
  }
  base::Result<> Close() override { return {}; }

 private:
  std::function<base::Result<socket::Message>()> recv_;
};

class ScriptedContext final : public socket::SocketContext {
 public:
  base::Result<socket::Message> Recv() override { throw std::runtime_error("context fault"); }
  base::Result<> Send(socket::Message) override { return {}; }
  base::Result<> Close() override { return {}; }
};

class SafeRecvTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetDefault(logging::Logger(records_)); }
  void TearDown() override { logging::SetDefault(previous_); }

  logging::Logger previous_ = logging::Default();
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
};

TEST_F(SafeRecvTest, PassesOutcomesThroughUnchanged) {
  ScriptedSocket ok([] { return socket::Message("frame"); });
  EXPECT_EQ(Recv(ok)->ToString(), "frame");
  ScriptedSocket closed(
      []() -> base::Result<socket::Message> { return base::Fail(socket::ErrClosed); });
  auto result = Recv(closed);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(socket::ErrClosed));
  EXPECT_TRUE(records_->Records().empty());
}

TEST_F(SafeRecvTest, ThrowingReceiveBecomesErrRecvPanicAfterAPause) {
  ScriptedSocket faulty(
      []() -> base::Result<socket::Message> { throw std::logic_error("queue corrupted"); });
  auto started = std::chrono::steady_clock::now();
  auto result = Recv(faulty);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrRecvPanic));
  EXPECT_EQ(result.error().Message(), "socket: recv panic recovered: queue corrupted");

  auto records = records_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::kLevelError);
  EXPECT_EQ(records[0].message, "communication handler recovered from error");
  ASSERT_EQ(records[0].attrs.size(), 2u);
  EXPECT_EQ(records[0].attrs[0].key, "panic");
  EXPECT_EQ(*records[0].attrs[0].value.As<std::string>(), "queue corrupted");
  EXPECT_EQ(records[0].attrs[1].key, "stack");
  const std::string* stack = records[0].attrs[1].value.As<std::string>();
  ASSERT_NE(stack, nullptr);
  EXPECT_FALSE(stack->empty());
  EXPECT_LE(stack->size(), 4096u);
}

TEST_F(SafeRecvTest, ContextReceiveIsGuardedToo) {
  ScriptedContext faulty;
  auto result = RecvContext(faulty);
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrRecvPanic));
  EXPECT_TRUE(result.error().Message().ends_with("context fault"));
}

}  // namespace
}  // namespace belmoric::bus::saferecv
