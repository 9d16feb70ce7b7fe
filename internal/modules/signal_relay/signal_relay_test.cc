#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/signal_relay/proto/signal.pb.h"
#include "internal/modules/signal_relay/signal_relay_module.h"

namespace belmoric::signal_relay {
namespace {

using namespace std::chrono_literals;
using logging::testing::AttrText;
using logging::testing::RecordingHandler;

// What the api gateway would receive: every relay request, decoded.
struct Relayed {
  std::string exchange;
  std::string method;
  std::string caller;
  core::Metadata metadata;
  ::belmoric::v1::SignalRelayRequest request;
};

// Serves "api.v1.rpc" in place of the api gateway. It answers at once, fails every request, or
// holds each one until released.
class FakeGateway {
 public:
  enum class Mode { kReply, kFail, kHold };

  void SetMode(Mode mode) {
    base::MutexLock lock(mu_);
    mode_ = mode;
  }
  void Release() {
    {
      base::MutexLock lock(mu_);
      released_ = true;
    }
    changed_.NotifyAll();
  }

  core::RpcReply Handle(const std::string& exchange, const std::string& method,
                        const std::string& caller, const core::Metadata& metadata,
                        const std::string& payload) {
    Relayed relayed{exchange, method, caller, metadata, {}};
    const bool decoded = relayed.request.ParseFromString(payload);
    base::MutexLock lock(mu_);
    EXPECT_TRUE(decoded);
    received_.push_back(relayed);
    const Mode mode = mode_;
    changed_.NotifyAll();
    if (mode == Mode::kHold) changed_.Wait(mu_, [&] { return released_; });
    core::RpcReply reply;
    if (mode == Mode::kFail) reply.error = base::Error("gateway unavailable");
    return reply;
  }

  // Waits in real time until `count` requests from `source` have arrived.
  bool WaitForFrom(const std::string& source, std::size_t count) {
    base::MutexLock lock(mu_);
    return base::testing::WaitBounded(changed_, mu_, 10s,
                                      [&] { return CountLocked(source) >= count; });
  }
  std::size_t CountFrom(const std::string& source) {
    base::MutexLock lock(mu_);
    return CountLocked(source);
  }
  std::vector<Relayed> Received() {
    base::MutexLock lock(mu_);
    return received_;
  }

 private:
  std::size_t CountLocked(const std::string& source) const {
    return std::count_if(received_.begin(), received_.end(),
                         [&](const Relayed& r) { return r.request.source() == source; });
  }

  base::Mutex mu_;
  base::CondVar changed_;
  Mode mode_ = Mode::kReply;
  bool released_ = false;
  std::vector<Relayed> received_;
};

class SignalRelayTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_);
    ASSERT_TRUE(
        bus_->Serve(std::string(core::kApiRpcExchange),
                    [gateway = gateway_](auto&&... args) { return gateway->Handle(args...); }));
    cleanup_start_ = clock().Now();
    auto started = relay_->Start(base::Context::Background(), std::string(kModuleName), bus_,
                                 nullptr, nullptr);
    ASSERT_TRUE(started) << started.error().Message();
  }
  void TearDown() override {
    gateway_->Release();
    EXPECT_TRUE(relay_->Stop());
    // A forward's answer may still be leaving the thread that brought it, holding the relay and
    // with it the bus; closing the bus frees its exchanges for the next test whatever holds it.
    EXPECT_TRUE(bus_->Close());
  }

  void Signal(const std::string& source, const std::string& topic = "login.failed",
              const std::string& payload = "{}", const core::Metadata& metadata = {}) {
    auto published = bus_->Publish(std::string(kSignalExchange), topic, source, metadata, payload);
    ASSERT_TRUE(published) << published.error().Message();
  }

  // Returns once the relay loop has taken in every signal published before: the relay handles
  // signals in order, and a signal from a new source passes every check.
  void Sync() {
    const std::string probe = "probe-" + std::to_string(++probes_);
    Signal(probe);
    ASSERT_TRUE(records_->WaitUntil([&](const std::vector<logging::Record>& records) {
      return std::any_of(records.begin(), records.end(), [&](const logging::Record& r) {
        return r.message == "signal received for relay" && AttrText(r, "source") == probe;
      });
    })) << "the probe signal was not taken in";
  }

  std::size_t RecordsFor(std::string_view message, const std::string& source) {
    auto found = records_->RecordsOf(message);
    return std::count_if(found.begin(), found.end(),
                         [&](const logging::Record& r) { return AttrText(r, "source") == source; });
  }

  const std::shared_ptr<RecordingHandler> records_ = std::make_shared<RecordingHandler>();
  logging::testing::ScopedDefaultLogger installed_{records_};
  const std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  const std::shared_ptr<FakeGateway> gateway_ = std::make_shared<FakeGateway>();
  base::MonoClock::time_point cleanup_start_;
  const std::shared_ptr<signalRelayModule> relay_ = std::make_shared<signalRelayModule>();
  int probes_ = 0;
};

TEST_F(SignalRelayTest, ForwardsTheSignalAsPublished) {
  auto watcher = bus_->Subscribe(std::string(kSignalExchange), {""});
  ASSERT_TRUE(watcher);
  const std::string payload("binary\0payload\nwith a newline", 29);
  const core::Metadata metadata = {{"__source", "auditor.Ab12Cd34"}, {"severity", "high"}};
  Signal("auditor.Ab12Cd34", "auth.login_failed", payload, metadata);
  auto queued = (*watcher)->TryRecv();
  ASSERT_TRUE(queued);
  auto published = bus::v1::ParseFrame(*queued);
  ASSERT_TRUE(published);

  ASSERT_TRUE(gateway_->WaitForFrom("auditor.Ab12Cd34", 1));
  const Relayed relayed = gateway_->Received().at(0);
  EXPECT_EQ(relayed.exchange, "api.v1.rpc");
  EXPECT_EQ(relayed.method, "/belmoric.v1.SignalService/Relay");
  EXPECT_EQ(relayed.caller, "agent-core:signal-relay");
  EXPECT_EQ(relayed.metadata, (core::Metadata{{"__rpc_method", std::string(kRelayMethod)}}));
  EXPECT_EQ(relayed.request.topic(), "auth.login_failed");
  EXPECT_EQ(relayed.request.source(), "auditor.Ab12Cd34");
  EXPECT_EQ(relayed.request.payload(), payload);
  EXPECT_EQ(core::Metadata(relayed.request.metadata().begin(), relayed.request.metadata().end()),
            metadata);
  EXPECT_EQ(relayed.request.timestamp_ms(),
            static_cast<std::int64_t>(published->envelope.timestamp()));
  EXPECT_GT(relayed.request.timestamp_ms(), 0);
}

// Payloads of the sizes whose copies go through reused buffers, one right after the other and in
// sizes that let a later one land in an earlier one's buffer: each arrives as published.
TEST_F(SignalRelayTest, LargePayloadsArriveIntactOneAfterAnother) {
  const std::string source = "plugin.Large01";
  const std::vector<std::size_t> sizes = {4096, 65536, 5000, 4096, 30000};
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string payload(sizes[i], '\0');
    for (std::size_t b = 0; b < payload.size(); ++b)
      payload[b] = static_cast<char>((b * 31 + i * 7) % 251);
    payloads.push_back(payload);
    Signal(source, "large." + std::to_string(i), payload);
  }
  ASSERT_TRUE(gateway_->WaitForFrom(source, sizes.size()));
  const std::vector<Relayed> received = gateway_->Received();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    auto found = std::find_if(received.begin(), received.end(), [&](const Relayed& r) {
      return r.request.topic() == "large." + std::to_string(i);
    });
    ASSERT_NE(found, received.end());
    EXPECT_TRUE(found->request.payload() == payloads[i])
        << "payload of " << found->request.payload().size() << " bytes, published "
        << payloads[i].size();
  }
}

TEST_F(SignalRelayTest, ABurstBeyondTheBucketIsDroppedWithOneRecord) {
  const std::string source = "monitoring.Qw12Er34";
  for (int i = 0; i < 15; ++i)
    Signal(source);
  Sync();
  ASSERT_TRUE(gateway_->WaitForFrom(source, 10));
  EXPECT_EQ(RecordsFor("signal received for relay", source), 10u);
  EXPECT_EQ(RecordsFor("signal rate-limited", source), 1u);

  // Ten tokens a second, refilled continuously: 100 ms later exactly one more signal passes, and
  // the next drop is within 30 s of the last record, so it has none.
  Advance(100ms);
  Signal(source);
  Signal(source);
  Sync();
  ASSERT_TRUE(gateway_->WaitForFrom(source, 11));
  EXPECT_EQ(RecordsFor("signal received for relay", source), 11u);
  EXPECT_EQ(RecordsFor("signal rate-limited", source), 1u);

  // After 30 s the bucket is full again, and a drop is recorded anew.
  Advance(30s);
  for (int i = 0; i < 11; ++i)
    Signal(source);
  Sync();
  EXPECT_EQ(RecordsFor("signal received for relay", source), 21u);
  EXPECT_EQ(RecordsFor("signal rate-limited", source), 2u);
}

TEST_F(SignalRelayTest, SizeLimitsDropAfterTheTokenIsTaken) {
  struct Case {
    std::string name;
    std::size_t payload_bytes;
    std::size_t metadata_keys;
    std::string drop_record;  // empty: forwarded
  };
  const std::vector<Case> cases = {
      {"largest payload", 65536, 0, ""},
      {"payload one byte over", 65537, 0, "signal dropped: payload exceeds limit"},
      {"most metadata keys", 0, 32, ""},
      {"one metadata key over", 0, 33, "signal dropped: too many metadata keys"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = "plugin.src" + std::to_string(++n);
    core::Metadata metadata;
    for (std::size_t k = 0; k < c.metadata_keys; ++k)
      metadata["key" + std::to_string(k)] = "v";
    Signal(source, "sized", std::string(c.payload_bytes, 'x'), metadata);
    // Ten more: the sized signal took one of the ten tokens whether it passed or not, so nine of
    // them pass.
    for (int i = 0; i < 10; ++i)
      Signal(source);
    Sync();
    const bool forwarded = c.drop_record.empty();
    const std::size_t passed = forwarded ? 10 : 9;
    ASSERT_TRUE(gateway_->WaitForFrom(source, passed));
    EXPECT_EQ(gateway_->CountFrom(source), passed);
    EXPECT_EQ(RecordsFor("signal received for relay", source), passed);
    EXPECT_EQ(RecordsFor("signal rate-limited", source), 1u);
    if (!forwarded) {
      auto drops = records_->RecordsOf(c.drop_record);
      ASSERT_FALSE(drops.empty());
      const logging::Record& drop = drops.back();
      EXPECT_EQ(AttrText(drop, "source"), source);
      EXPECT_EQ(AttrText(drop, "topic"), "sized");
      EXPECT_EQ(AttrText(drop, c.payload_bytes > 0 ? "size" : "count"),
                std::to_string(std::max(c.payload_bytes, c.metadata_keys)));
      EXPECT_EQ(AttrText(drop, "max"), c.payload_bytes > 0 ? "65536" : "32");
    }
    auto received = gateway_->Received();
    const bool sized_arrived = std::any_of(received.begin(), received.end(), [&](auto& r) {
      return r.request.source() == source && r.request.topic() == "sized";
    });
    EXPECT_EQ(sized_arrived, forwarded);
  }
}

TEST_F(SignalRelayTest, SignalsWithoutSourceShareOneBucket) {
  for (int i = 0; i < 11; ++i)
    Signal("");
  Sync();
  ASSERT_TRUE(gateway_->WaitForFrom("", 10));
  EXPECT_EQ(RecordsFor("signal received for relay", "unknown"), 10u);
  EXPECT_EQ(RecordsFor("signal rate-limited", "unknown"), 1u);
  EXPECT_EQ(gateway_->CountFrom(""), 10u);
}

TEST_F(SignalRelayTest, ANewSourceBeyondTheLimitWaitsForTheCleanup) {
  // 256 buckets. Each signal is forwarded before the next, so that no forward is still in flight
  // when the clock moves.
  for (int i = 0; i < 256; ++i) {
    const std::string source = "src.n" + std::to_string(i);
    Signal(source);
    ASSERT_TRUE(gateway_->WaitForFrom(source, 1));
  }
  const std::string late = "late.Zx98Cv76";
  Signal(late);
  ASSERT_TRUE(records_->WaitFor("signal dropped: too many distinct sources"));
  auto refused = records_->RecordsOf("signal dropped: too many distinct sources");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(AttrText(refused[0], "source"), late);
  EXPECT_EQ(AttrText(refused[0], "count"), "256");
  EXPECT_EQ(AttrText(refused[0], "max"), "256");
  EXPECT_TRUE(records_->RecordsOf("signal rate-limited").empty());

  // Every 60 s the cleanup drops the buckets idle for more than 300 s: not yet at 300 s.
  for (int pass = 1; pass <= 5; ++pass) {
    ASSERT_TRUE(clock().WaitForDeadline(cleanup_start_ + pass * 60s));
    Advance(60s);
  }
  ASSERT_TRUE(clock().WaitForDeadline(cleanup_start_ + 360s));
  Signal(late);
  ASSERT_TRUE(records_->WaitUntil([](const std::vector<logging::Record>& records) {
    return std::count_if(records.begin(), records.end(), [](const logging::Record& r) {
             return r.message == "signal dropped: too many distinct sources";
           }) == 2;
  }));

  Advance(60s);
  ASSERT_TRUE(clock().WaitForDeadline(cleanup_start_ + 420s));
  Signal(late);
  ASSERT_TRUE(gateway_->WaitForFrom(late, 1));
}

TEST_F(SignalRelayTest, ASignalFindingEveryForwardSlotTakenIsDropped) {
  gateway_->SetMode(FakeGateway::Mode::kHold);
  for (int i = 0; i < 32; ++i)
    Signal("held.n" + std::to_string(i));
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(gateway_->WaitForFrom("held.n" + std::to_string(i), 1));
  Signal("extra.Aa11Bb22");
  ASSERT_TRUE(records_->WaitFor("signal dropped: relay at capacity"));
  auto dropped = records_->RecordsOf("signal dropped: relay at capacity");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(AttrText(dropped[0], "source"), "extra.Aa11Bb22");
  EXPECT_EQ(gateway_->CountFrom("extra.Aa11Bb22"), 0u);

  // Slots come back as the forwards end: a later signal is forwarded. Each attempt waits until
  // the relay has decided on it; the forwards end soon after the release, so few are needed.
  gateway_->SetMode(FakeGateway::Mode::kReply);
  gateway_->Release();
  bool forwarded = false;
  for (int attempt = 0; attempt < 50 && !forwarded; ++attempt) {
    const std::string source = "retry.n" + std::to_string(attempt);
    Signal(source);
    Sync();
    if (RecordsFor("signal dropped: relay at capacity", source) == 0) {
      forwarded = gateway_->WaitForFrom(source, 1);
    }
  }
  EXPECT_TRUE(forwarded);
}

// Signals are taken on their publishers' threads: those published while another is being
// relayed wait in the subscription and are taken after it, none lost and none twice.
TEST_F(SignalRelayTest, SignalsPublishedFromSeveralThreadsAtOnceAreEachTakenOnce) {
  constexpr int kPublishers = 4;
  constexpr int kEach = 25;  // all of them fit in the subscription's queue
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([this, p] {
      for (int i = 0; i < kEach; ++i)
        Signal("burst.p" + std::to_string(p) + "n" + std::to_string(i));
    });
  }
  for (auto& publisher : publishers)
    publisher.join();
  Sync();
  for (int p = 0; p < kPublishers; ++p) {
    for (int i = 0; i < kEach; ++i) {
      const std::string source = "burst.p" + std::to_string(p) + "n" + std::to_string(i);
      EXPECT_EQ(RecordsFor("signal received for relay", source), 1u) << source;
      // Forwarded, unless every forward slot was taken at that moment.
      if (RecordsFor("signal dropped: relay at capacity", source) == 0) {
        EXPECT_TRUE(gateway_->WaitForFrom(source, 1)) << source;
      }
    }
  }
}

TEST_F(SignalRelayTest, FailingForwardsWarnAtMostEvery30Seconds) {
  gateway_->SetMode(FakeGateway::Mode::kFail);
  // Waits until the forward of a signal from `source` has failed.
  auto forwardAndWait = [&](const std::string& source) {
    Signal(source);
    ASSERT_TRUE(records_->WaitUntil([&](const std::vector<logging::Record>& records) {
      return std::any_of(records.begin(), records.end(), [&](const logging::Record& r) {
        return r.message == "signal relay forward failed" && AttrText(r, "source") == source;
      });
    }));
  };
  forwardAndWait("a.one");
  forwardAndWait("a.two");
  Advance(29s);
  forwardAndWait("a.three");
  Advance(1s);
  forwardAndWait("a.four");

  auto warnings = records_->RecordsOf("signal delivery degraded");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(AttrText(warnings[0], "source"), "a.one");
  EXPECT_EQ(AttrText(warnings[1], "source"), "a.four");
  EXPECT_EQ(warnings[0].level, logging::kLevelWarn);
  EXPECT_EQ(AttrText(warnings[0], "reason"), "backend relay is unavailable or slow");
  EXPECT_EQ(AttrText(warnings[0], "action"), "verify api gateway and backend connectivity");
  EXPECT_EQ(AttrText(warnings[0], "topic"), "login.failed");

  std::vector<logging::Level> levels;
  for (const auto& record : records_->RecordsOf("signal relay forward failed")) {
    levels.push_back(record.level);
    EXPECT_THAT(AttrText(record, "error").value_or(""),
                ::testing::HasSubstr("gateway unavailable"));
  }
  EXPECT_EQ(levels, (std::vector<logging::Level>{logging::kLevelDebug, logging::kLevelTrace,
                                                 logging::kLevelTrace, logging::kLevelDebug}));
}

TEST_F(SignalRelayTest, StopWaitsForTheForwardsInFlight) {
  gateway_->SetMode(FakeGateway::Mode::kHold);
  Signal("slow.Gh56Jk78");
  ASSERT_TRUE(gateway_->WaitForFrom("slow.Gh56Jk78", 1));
  ASSERT_TRUE(clock().WaitForPending(2));  // the cleanup tick and the forward's time-out

  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    EXPECT_TRUE(relay_->Stop());
    stopped = true;
  });
  ASSERT_TRUE(records_->WaitFor("signal relay stopping"));
  EXPECT_FALSE(stopped);
  // The request gives up after its 2 s; only then does the stop end.
  Advance(2s);
  stopper.join();
  EXPECT_TRUE(stopped);

  std::vector<std::string> order;
  for (const auto& record : records_->Records()) {
    if (record.message == "signal delivery degraded" || record.message == "signal relay stopped") {
      order.push_back(record.message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"signal delivery degraded", "signal relay stopped"}));
}

TEST(SignalRelayStartTest, ReportsASubscriptionFailure) {
  auto bus = module::testing::NewTestBus();
  // Serving the exchange first makes it request/reply, so subscribing to it fails.
  ASSERT_TRUE(bus->Serve(std::string(kSignalExchange), [](auto&&...) { return core::RpcReply{}; }));
  signalRelayModule relay;
  EXPECT_EQ(relay.Name(), "agent-core:signal-relay");
  auto started = relay.Start(base::Context::Background(), relay.Name(), bus, nullptr, nullptr);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Message(),
              ::testing::StartsWith("subscribe to signal.v1.events: operation requires pattern"));
  EXPECT_TRUE(relay.Stop());
}

}  // namespace
}  // namespace belmoric::signal_relay
