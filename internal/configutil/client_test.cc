/*
 * Tests the typed reads of the configuration client and the time limits of its requests, mostly
 * against a scripted bus with one fixed reply. A test sets the reply, then calls Get; a pool
 * worker carries the request to the bus, which records it and may hold it until `release` closes.
 * Deadlines run on a simulated clock and come only when a test advances it, while waits for other
 * threads use real time. The last test repeats a read over a working bus.
 */
#include "internal/configutil/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/thread_annotations.h"
#include "internal/configutil/protocol.h"
#include "internal/module/testing/module_testing.h"
#include "internal/shared/errors.h"

namespace belmoric::configutil {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Answers every request with a fixed reply and records what was asked; can hold requests until
// released.
class ScriptedBus final : public core::MessageBus {
 public:
  // What one request carried, except its payload. `timeout` is the time the request had left when
  // a worker took it up.
  struct Seen {
    std::string exchange, method, source;
    core::Metadata metadata;
    std::chrono::nanoseconds timeout{};
  };

  // Read without the lock, so a test changes it, like `hold`, only while no request is under way.
  core::RpcReply reply;
  // The first `hold` requests wait until `release` closes.
  base::Signal release;
  int hold = 0;

  // Empty until the first request arrives, then a copy that later requests cannot alter.
  std::optional<Seen> Last() {
    base::MutexLock lock(mu_);
    return last_;
  }
  int Count() {
    base::MutexLock lock(mu_);
    return count_;
  }
  // Waits (in real time, at most 30 s) until `n` requests have arrived.
  bool WaitForCount(int n) {
    base::MutexLock lock(mu_);
    base::NativeLock native(mu_);
    // The predicate looks at the count, so an arrival before the wait began is not missed. The
    // result is false if the time runs out first.
    return arrived_.native().wait_for(native.get(), 30s,
                                      [&]() BELMORIC_REQUIRES(mu_) { return count_ >= n; });
  }

  core::RpcReply Request(const std::string& exchange, const std::string& method,
                         const std::string& source, const core::Metadata& metadata,
                         const std::string&, std::chrono::nanoseconds timeout) override {
    bool held = false;
    {
      base::MutexLock lock(mu_);
      last_ = Seen{exchange, method, source, metadata, timeout};
      // Compares the count before this request: with `hold` at 16, counts 0 to 15 are held and the
      // 17th request passes.
      held = count_++ < hold;
    }
    arrived_.NotifyAll();
    // Waits outside the lock, because further requests must still be able to record themselves and
    // the test to read the counts.
    if (held) release.Wait();
    return reply;
  }

  // The client uses nothing of the bus but Request; the overrides from here on only complete the
  // interface.
  base::Result<> AddSubscription(const bus::socket::SocketPtr&,
                                 const std::vector<std::string>&) override {
    return {};
  }
  base::Result<> Close() override { return {}; }
  base::Result<bus::socket::SocketPtr> ConnectPair(const std::string&) override {
    return base::Fail(base::Error("unused"));
  }
  base::Result<std::string> GetExchangeAddress(const std::string&) override {
    return base::Fail(base::Error("unused"));
  }
  core::RpcReply HandleBusRequest(const std::string&, const std::string&, const std::string&,
                                  const core::Metadata&, const std::string&) override {
    return {};
  }
  base::Result<> Publish(const std::string&, const std::string&, const std::string&,
                         const core::Metadata&, const std::string&) override {
    return {};
  }
  base::Result<> RemoveSubscription(const bus::socket::SocketPtr&,
                                    const std::vector<std::string>&) override {
    return {};
  }
  base::Result<> Serve(const std::string&, core::RpcHandlerFunc) override { return {}; }
  base::Result<> Unserve(const std::string&) override { return {}; }
  base::Result<bus::socket::SocketPtr> Subscribe(const std::string&,
                                                 const std::vector<std::string>&) override {
    return base::Fail(base::Error("unused"));
  }

 private:
  base::Mutex mu_;
  base::CondVar arrived_;
  std::optional<Seen> last_ BELMORIC_GUARDED_BY(mu_);
  int count_ BELMORIC_GUARDED_BY(mu_) = 0;
};

class ClientTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // Held requests end before the callers' threads are joined.
  ~ClientTest() override { bus_->release.Close(); }

  // Occupies every request worker with a held request, then starts one more call, whose result
  // the future gives. On return each holder waits for its reply on the clock.
  std::future<base::Result<>> LateCallBehindBusyWorkers() {
    Answer("x\n");
    bus_->hold = kWorkers;
    for (int i = 0; i < kWorkers; ++i) {
      callers_.emplace_back([this] {
        std::string out;
        (void)Get(base::Context::Background(), as_bus_, "held", &out);
      });
    }
    // The first wait shows that all 16 workers are taken, the second that all 16 callers wait on
    // the clock. After that, a 17th pending wait can only be the late call's.
    EXPECT_TRUE(bus_->WaitForCount(kWorkers));
    EXPECT_TRUE(clock().WaitForPending(kWorkers));
    // A promise gives its future once, so a test can use this helper only once.
    auto future = late_result_.get_future();
    callers_.emplace_back([this] {
      std::string out;
      late_result_.set_value(Get(base::Context::Background(), as_bus_, "late", &out));
    });
    return future;
  }

  // Has to equal the size of the client's request pool. With fewer holders a worker would be free
  // for the late call; with more, the surplus would never reach the bus and WaitForCount would
  // fail.
  static constexpr int kWorkers = 16;

  // Without the content type the metadata stays as it was and is not cleared, so such an answer is
  // untyped only if no typed one came before it in the same test.
  void Answer(std::string payload, bool with_content_type = true) {
    bus_->reply.payload = std::move(payload);
    if (with_content_type) bus_->reply.metadata = {{"content-type", "application/yaml"}};
  }

  std::shared_ptr<ScriptedBus> bus_ = std::make_shared<ScriptedBus>();
  std::shared_ptr<core::MessageBus> as_bus_ = bus_;
  std::promise<base::Result<>> late_result_;
  // Declared last and so destroyed first: the threads are joined while the promise and the bus
  // they use still exist.
  std::vector<std::jthread> callers_;
};

TEST_F(ClientTest, SendsOneGetAndDecodesTheReply) {
  Answer("/usr/lib/belmoric-agent/plugins\n");
  std::string dir;
  auto got = Get(base::Context::Background(), as_bus_, "agent.plugin_dir", &dir);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(dir, "/usr/lib/belmoric-agent/plugins");

  auto seen = bus_->Last();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->exchange, "config.v1.service");
  EXPECT_EQ(seen->method, "get");
  EXPECT_EQ(seen->source, "configutil");
  // The key travels in the metadata.
  EXPECT_EQ(seen->metadata, (core::Metadata{{"X-Config-Key", "agent.plugin_dir"}}));
  // Exactly the full limit, because the simulated clock stands still between the call and the
  // moment a worker takes it up.
  EXPECT_EQ(seen->timeout, kRequestTimeout);

  Answer("30\n");
  std::int64_t seconds = 0;
  ASSERT_TRUE(
      Get(base::Context::Background(), as_bus_, "agent.heartbeat_interval_seconds", &seconds));
  EXPECT_EQ(seconds, 30);

  // A list has no typed reader here, so it goes through the overload for dynamic values.
  Answer("- database\n- api-gateway\n");
  nlohmann::json plugins;
  ASSERT_TRUE(Get(base::Context::Background(), as_bus_, "agent.plugins", &plugins));
  EXPECT_EQ(plugins, nlohmann::json::array({"database", "api-gateway"}));
}

TEST_F(ClientTest, RefusesBadArgumentsWithoutBusTraffic) {
  std::string out;
  auto empty_key = Get(base::Context::Background(), as_bus_, "", &out);
  ASSERT_FALSE(empty_key);
  EXPECT_EQ(empty_key.error().Message(), "invalid input provided: config key cannot be empty");
  EXPECT_TRUE(base::Is(empty_key.error(), shared::ErrInvalidInput));

  // The cast picks the text overload; a bare nullptr would fit all three.
  auto no_output =
      Get(base::Context::Background(), as_bus_, "a.b", static_cast<std::string*>(nullptr));
  ASSERT_FALSE(no_output);
  EXPECT_EQ(no_output.error().Message(),
            "invalid input provided: output variable must be a non-nil pointer");
  EXPECT_TRUE(base::Is(no_output.error(), shared::ErrInvalidInput));

  // The context has ended before the call, so doRequest returns its error before it submits a job.
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto after_cancel = Get(cancelled, as_bus_, "a.b", &out);
  ASSERT_FALSE(after_cancel);
  EXPECT_TRUE(base::Is(after_cancel.error(), base::ErrCanceled));

  auto [expired, cancel_expired] = base::WithTimeout(base::Context::Background(), 1ms);
  // Lands exactly on the deadline, which already counts as passed: doRequest compares with <=.
  Advance(1ms);
  auto after_deadline = Get(expired, as_bus_, "a.b", &out);
  ASSERT_FALSE(after_deadline);
  EXPECT_TRUE(base::Is(after_deadline.error(), base::ErrDeadlineExceeded));
  cancel_expired();

  // None of the four calls above got as far as a worker.
  EXPECT_EQ(bus_->Count(), 0);
}

TEST_F(ClientTest, ContextDeadlineShortensTheRequest) {
  Answer("x\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  std::string out;
  ASSERT_TRUE(Get(ctx, as_bus_, "a.b", &out));
  cancel();
  auto seen = bus_->Last();
  ASSERT_TRUE(seen);
  // The sooner of the two limits wins: min(5 s, 1 s) is 1 s, and no time passes before the worker
  // starts.
  EXPECT_EQ(seen->timeout, 1s);
}

// Every request worker is busy with a held request: a further call must still end within one
// time-out of its start, and a request that gets a worker late has only what is left.
TEST_F(ClientTest, WaitForAWorkerCountsAgainstTheTimeOut) {
  auto future = LateCallBehindBusyWorkers();
  // The extra pending wait is the late call queueing for a worker, with its deadline already fixed
  // at 5 s.
  ASSERT_TRUE(clock().WaitForPending(kWorkers + 1));
  Advance(3s);
  bus_->release.Close();
  ASSERT_TRUE(bus_->WaitForCount(kWorkers + 1));
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  auto seen = bus_->Last();
  ASSERT_TRUE(seen);
  // The late request is the 17th to arrive, so it is the last one recorded.
  EXPECT_EQ(seen->metadata.at("X-Config-Key"), "late");
  // Taken up at 3 s with the deadline at 5 s, the request has 2 s left and not a fresh 5 s.
  EXPECT_EQ(seen->timeout, kRequestTimeout - 3s);
}

TEST_F(ClientTest, NoFreeWorkerFailsAtTheDeadline) {
  auto future = LateCallBehindBusyWorkers();
  ASSERT_TRUE(clock().WaitForPending(kWorkers + 1));
  // One nanosecond short of the deadline the call must still be waiting; the next one ends it.
  Advance(kRequestTimeout - 1ns);
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  Advance(1ns);
  // Real time, which lets the late caller's thread wake up and store its result after the clock
  // has moved.
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  auto got = future.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "config get request failed for key 'late': internal error: configuration request "
            "found no free worker before its deadline");
  EXPECT_TRUE(base::Is(got.error(), shared::ErrInternal));
  // The late request never reached the bus, so only the 16 holders are counted.
  EXPECT_EQ(bus_->Count(), kWorkers);
}

TEST_F(ClientTest, ReportsFailedRepliesWithTheirKey) {
  std::string out;

  bus_->reply.error =
      base::Error("RPC error from exchange='config.v1.service' method='get': config key not found");
  auto missing = Get(base::Context::Background(), as_bus_, "no.such.key", &out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "config get request failed for key 'no.such.key': RPC error from "
            "exchange='config.v1.service' method='get': config key not found");
  // A missing key is known by its text alone: the error from the bus does not carry this sentinel,
  // so callers cannot test for it.
  EXPECT_FALSE(base::Is(missing.error(), shared::ErrConfigurationKeyNotFound));
  // The error is checked before the content type and the payload, so leaving it set would hide the
  // cases below.
  bus_->reply.error.reset();

  Answer("x\n", /*with_content_type=*/false);
  auto untyped = Get(base::Context::Background(), as_bus_, "a.b", &out);
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().Message(),
            "internal error: unexpected content type in response for key 'a.b': expected "
            "'application/yaml', got ''");
  EXPECT_TRUE(base::Is(untyped.error(), shared::ErrInternal));

  // Valid YAML of the wrong shape: it loads, and the integer reader then refuses the list.
  Answer("[a, b]\n");
  std::int64_t number = 0;
  auto not_a_number = Get(base::Context::Background(), as_bus_, "a.b", &number);
  ASSERT_FALSE(not_a_number);
  EXPECT_THAT(not_a_number.error().Message(),
              HasSubstr("internal error: failed to unmarshal YAML response for key 'a.b': "));
  EXPECT_TRUE(base::Is(not_a_number.error(), shared::ErrInternal));
  // The decoder's own error is in the chain beside ErrInternal.
  auto decoder_error = not_a_number.error().UnwrapSecond();
  ASSERT_TRUE(decoder_error);
  EXPECT_THAT(not_a_number.error().Message(), ::testing::EndsWith(decoder_error->Message()));
  // Keeps the check above meaningful, since every text ends with an empty one.
  EXPECT_NE(decoder_error->Message(), "");

  // Broken syntax, in contrast, fails while the text is being parsed, before any shape matters.
  Answer("key: [unclosed\n");
  nlohmann::json any;
  auto broken = Get(base::Context::Background(), as_bus_, "a.b", &any);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(),
              HasSubstr("failed to unmarshal YAML response for key 'a.b': yaml: "));
  EXPECT_TRUE(base::Is(broken.error(), shared::ErrInternal));
  ASSERT_TRUE(broken.error().UnwrapSecond());
  EXPECT_THAT(broken.error().UnwrapSecond()->Message(), ::testing::StartsWith("yaml: "));
}

TEST_F(ClientTest, CallerWhoseContextEndsReturnsAtOnce) {
  Answer("x\n");
  bus_->hold = 1;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    // Cancels only once the request is on the bus, so the call is caught waiting for its reply and
    // not by the check at its start.
    if (bus_->WaitForCount(1)) cancel();
  });
  std::string out;
  // The simulated clock never moves here: only the cancellation can end the call.
  auto got = Get(ctx, as_bus_, "a.b", &out);
  // Joined before the first ASSERT, which may leave the test early; destroying a std::thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  // The output is written only after a reply has been decoded, so a cancelled call leaves it
  // untouched.
  EXPECT_TRUE(out.empty());
  // The request itself is still under way; it ends on its own once the bus answers.
  bus_->release.Close();
}

// Covers what the scripted bus cannot: metadata passing through a working bus in both directions,
// and the wording the bus itself gives a handler's error.
TEST(ClientBusTest, ReadsWhatARealServiceAnswers) {
  auto bus = module::testing::NewTestBus();
  ASSERT_TRUE(bus);
  ASSERT_TRUE(
      bus->Serve("config.v1.service", [](const std::string&, const std::string&, const std::string&,
                                         const core::Metadata& md, const std::string&) {
        core::RpcReply reply;
        if (md.at("X-Config-Key") != "agent.version") {
          reply.error = base::Error("config key not found");
          return reply;
        }
        // Two dots or more keep this from being a number, but the text reader would take any
        // scalar as written anyway.
        reply.payload = "0.51.0.0\n";
        reply.metadata = {{"content-type", "application/yaml"}};
        return reply;
      }));
  std::string version;
  ASSERT_TRUE(Get(base::Context::Background(), bus, "agent.version", &version));
  EXPECT_EQ(version, "0.51.0.0");

  auto missing = Get(base::Context::Background(), bus, "x.y", &version);
  ASSERT_FALSE(missing);
  // The part after the client's prefix is the bus's own wording, the same that the scripted
  // failure in ReportsFailedRepliesWithTheirKey imitates.
  EXPECT_EQ(missing.error().Message(),
            "config get request failed for key 'x.y': RPC error from "
            "exchange='config.v1.service' method='get': config key not found");
}

}  // namespace
}  // namespace belmoric::configutil
