/*
 * Drives the interceptor between a recording handler, standing in for the outputs, and a fake
 * collector reached through a forwarder slot. A test installs the interceptor as both default
 * logger and global one, logs through a logger or straight into Handle, and flips the process-wide
 * switches. Batches reach the fake collector apart from the logging call, so tests wait for a
 * number of arrivals, and prove that nothing more comes by letting the interceptor go first.
 * Buffered batches are paced by a simulated clock that the test itself moves.
 */
#include "internal/logging/log_interceptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/logging/component_filter.h"
#include "internal/logging/logger.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/logging/testing/test_support.h"

namespace belmoric::logging {
namespace {

using namespace std::chrono_literals;
using testing::MakeRecord;
using testing::RecordingHandler;

// The collector's side: keeps each batch with the moment it arrived; can be held up.
class FakeForwarder final : public LogForwarder {
 public:
  // The parsed form serves lookups by key; the raw bytes are kept because parsing loses key order
  // and the way characters were escaped.
  struct Arrival {
    nlohmann::json batch;
    std::string bytes;
    // Read once a hold has ended, so it is the moment the batch was accepted, not the moment the
    // call began.
    base::MonoClock::time_point at;
  };

  base::Result<> ForwardLogBatch(std::string_view batch) override {
    base::MutexLock lock(mu_);
    // Waiting gives up the mutex, so Hold and Arrivals still get in while a hand-over is stuck
    // here; its batch is not yet counted as arrived.
    cv_.Wait(mu_, [&] { return !held_; });
    arrivals_.push_back(
        {nlohmann::json::parse(batch), std::string(batch), base::Monotonic().Now()});
    // One condition variable serves both this wait and the one in WaitFor. Waking a single waiter
    // could pick one whose condition is still false and leave the right one asleep.
    cv_.NotifyAll();
    return base::Fail(base::Error("no collector"));  // the interceptor never looks
  }

  void Hold(bool held) {
    base::MutexLock lock(mu_);
    held_ = held;
    cv_.NotifyAll();
  }

  // The batches once `count` have arrived (or what arrived within five seconds).
  std::vector<Arrival> WaitFor(std::size_t count) {
    // A timeout is not reported: the result is then shorter than `count`, and it may also be
    // longer, so callers check the size before indexing.
    base::MutexLock lock(mu_);
    base::testing::WaitBounded(cv_, mu_, 5s, [&] { return arrivals_.size() >= count; });
    return arrivals_;
  }

  // Does not wait, so an empty result proves nothing while a hand-over may still be under way.
  std::vector<Arrival> Arrivals() {
    base::MutexLock lock(mu_);
    return arrivals_;
  }

 private:
  // Guards `held_` and `arrivals_`, which the test and the forwarding side touch from different
  // threads.
  base::Mutex mu_;
  base::CondVar cv_;
  bool held_ = false;
  std::vector<Arrival> arrivals_;
};

// The batch pauses run on the simulated clock, which moves only when a test advances it.
class LogInterceptorTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  void SetUp() override { slot_->Set(forwarder_); }
  // Runs even when an ASSERT ends the test early, so the next test's switches cannot act on this
  // test's interceptor.
  void TearDown() override { SetGlobalInterceptor(nullptr); }

  // A configured-like chain: this interceptor as the process default and the global one.
  std::shared_ptr<const LogInterceptor> Install(bool master_switch,
                                                LogInterceptor::Options options = {}) {
    auto interceptor =
        std::make_shared<const LogInterceptor>(outputs_, slot_, master_switch, options);
    // The two registrations do different work: the free switch functions act on the global
    // interceptor, while module loggers find the chain through the default logger.
    SetGlobalInterceptor(interceptor);
    default_.emplace(interceptor);
    return interceptor;
  }

  // Uninstalls the interceptor and lets it go, which finishes every hand-over under way: the
  // batches that have arrived then are all that ever will. Loggers made from it must be gone.
  std::vector<FakeForwarder::Arrival> Drained(std::shared_ptr<const LogInterceptor> interceptor) {
    // Watches without owning. The global slot, the default logger and the parameter are released
    // in turn, so the caller has to move its own pointer in, or the check below fails.
    std::weak_ptr<const LogInterceptor> watch = interceptor;
    SetGlobalInterceptor(nullptr);
    default_.reset();
    interceptor.reset();
    EXPECT_TRUE(watch.expired()) << "a logger still holds the interceptor";
    return forwarder_->Arrivals();
  }

  std::shared_ptr<RecordingHandler> outputs_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<FakeForwarder> forwarder_ = std::make_shared<FakeForwarder>();
  std::shared_ptr<LogForwarderSlot> slot_ = std::make_shared<LogForwarderSlot>();
  // Declared last and so destroyed first, while the outputs, the forwarder and the slot are still
  // held by the fixture.
  std::optional<testing::ScopedDefaultLogger> default_;
};

// Keeps the order of the batch. The const lookup inserts nothing, so `logs` and each entry's
// `message` must exist.
std::vector<std::string> Messages(const nlohmann::json& batch) {
  std::vector<std::string> messages;
  for (const auto& entry : batch["logs"])
    messages.push_back(entry["message"]);
  return messages;
}

TEST_F(LogInterceptorTest, WithTheMasterSwitchOffNothingIsForwardedOrKept) {
  auto interceptor = Install(false);
  // Switched on first so that the later disabling is a real change from on to off, the case that
  // writes the notice.
  EnableLogForwarding();
  {
    Logger logger = NewModuleLogger("agent-core:x");
    logger.Info("one");
    DisableLogForwarding();
    logger.Info("two");
    EnableLogForwarding();
    logger.Info("three");
  }

  EXPECT_TRUE(interceptor->BufferedEntries().empty());
  EXPECT_TRUE(Drained(std::move(interceptor)).empty());
  // The switches still switch: turning forwarding off says so.
  const auto records = outputs_->Records();
  std::vector<std::string> messages;
  for (const auto& record : records)
    messages.push_back(record.message);
  EXPECT_THAT(messages,
              ::testing::ElementsAre("one", "log forwarding disabled, resuming log buffering",
                                     "two", "three"));
  // The expectation above does not stop the test, so `at` throws on a short list where indexing
  // would read past its end.
  const Record& notice = records.at(1);
  EXPECT_EQ(notice.level, kLevelInfo);
  ASSERT_EQ(notice.attrs.size(), 1u);
  EXPECT_EQ(*notice.attrs[0].value.As<std::string>(), "agent-core:log-interceptor");
}

TEST_F(LogInterceptorTest, KeepsTheNewest500AndSendsThemInBatchesOf100NewestFirst) {
  auto interceptor = Install(true);
  for (int i = 0; i < 600; ++i) {
    // Calls Handle directly because a Logger discards the result. With 600 records and room for
    // 500, m0 to m99 fall out and m100 to m599 stay.
    ASSERT_TRUE(interceptor->Handle(MakeRecord(kLevelInfo, "m" + std::to_string(i))).has_value());
  }
  ASSERT_EQ(interceptor->BufferedEntries().size(), 500u);
  EXPECT_EQ(interceptor->BufferedEntries().front().Message, "m599");
  EXPECT_EQ(interceptor->BufferedEntries().back().Message, "m100");
  EXPECT_EQ(outputs_->Records().size(), 600u);

  // The clock stands still until the first Advance, so the first batch is expected at exactly this
  // moment.
  const auto enabled_at = base::Monotonic().Now();
  EnableLogForwarding();
  // The k-th batch (from the newest) goes out after k pauses of 20 ms: each pause is a timed
  // wait, and the next batch waits for the clock to pass it.
  for (std::size_t sent = 1; sent <= 5; ++sent) {
    ASSERT_EQ(forwarder_->WaitFor(sent).size(), sent);
    // Advancing before the pause has begun would be wasted: the pause would then count from the
    // later time and nothing would end it. The fifth batch is followed by a pause too, hence five
    // rounds for five batches.
    ASSERT_TRUE(clock().WaitForPending(1));
    Advance(20ms);
  }
  EXPECT_TRUE(interceptor->BufferedEntries().empty());
  const auto arrivals = Drained(std::move(interceptor));
  ASSERT_EQ(arrivals.size(), 5u);
  for (const auto& arrival : arrivals) {
    EXPECT_EQ(arrival.batch["source"], "buffered");
    const auto messages = Messages(arrival.batch);
    ASSERT_EQ(messages.size(), 100u);
    // The batch's rank comes from its content. If it starts with m399, then k is 200 / 100 = 2,
    // its last message is m300 and it is due 40 ms after enabling; the check on k * 100 rejects a
    // batch that starts off a boundary.
    const int newest = std::stoi(messages.front().substr(1));
    EXPECT_EQ(messages.back(), "m" + std::to_string(newest - 99));
    const int k = (599 - newest) / 100;
    EXPECT_EQ(599 - newest, k * 100);
    EXPECT_EQ(arrival.at - enabled_at, k * 20ms) << "batch " << k;
  }
}

TEST_F(LogInterceptorTest, KeptEntriesDoNotReferToTheLoggingCallsState) {
  Install(true);
  {
    std::string local = "computed while logging";
    // The callback refers to `local`, which is gone before forwarding starts. The value must
    // therefore be computed while the record is being kept; computing it when the batch is built
    // would read a destroyed string.
    NewModuleLogger("agent-core").Info("m", LazyAttr("detail", [&local] { return Value(local); }));
  }
  EnableLogForwarding();
  const auto arrivals = forwarder_->WaitFor(1);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].batch["logs"][0]["context"]["detail"], "computed while logging");
}

TEST_F(LogInterceptorTest, RealTimeBatchesCarryOneEntryInTheCollectorsShape) {
  testing::UseTimeZone("UTC0");
  auto interceptor = Install(true);
  EnableLogForwarding();
  // Gives 1797237067 seconds since the epoch; the extra 900 ms are cut off, not rounded up.
  const auto at =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 8h + 31min + 7s + 900ms;
  // Covers one attribute of each notable kind. `plugin` moves out of the context into `source`,
  // the second `attempt` replaces the first, and 1500 ms becomes 1500000000 nanoseconds.
  Record record{std::chrono::system_clock::time_point(at),
                kLevelWarn,
                "plugin <restarted>",
                {{"plugin", "database"},
                 {"component", "x"},
                 {"attempt", 2},
                 {"took", 1500ms},
                 {"error", base::Error("exit status 1")},
                 {"ratio", 0.25},
                 {"group", Value(Value::Group{{"a", 1}})},
                 {"attempt", 3}},
                {}};
  ASSERT_TRUE(interceptor->Handle(record).has_value());
  const auto arrivals = forwarder_->WaitFor(1);
  ASSERT_EQ(arrivals.size(), 1u);
  // Compared as bytes, since the sorted keys and the escaped angle brackets would look the same
  // after parsing whatever their written form.
  EXPECT_EQ(
      arrivals[0].bytes,
      R"({"logs":[{"timestamp":1797237067,"level":"WARN","message":"plugin \u003crestarted\u003e",)"
      R"("source":"database","context":{"attempt":3,"component":"x","error":{},)"
      R"("group":[{"Key":"a","Value":{}}],"ratio":0.25,"took":1500000000}}],"source":"realtime"})");
}

TEST_F(LogInterceptorTest, EntriesWithoutContext) {
  auto interceptor = Install(true);
  EnableLogForwarding();
  ASSERT_TRUE(interceptor->Handle(MakeRecord(kLevelInfo, "bare")).has_value());
  ASSERT_TRUE(
      interceptor->Handle(MakeRecord(kLevelInfo, "only plugin", {{"plugin", "db"}})).has_value());
  ASSERT_TRUE(
      interceptor->Handle(MakeRecord(kLevelInfo, "numeric plugin", {{"plugin", 5}})).has_value());
  auto arrivals = forwarder_->WaitFor(3);
  ASSERT_EQ(arrivals.size(), 3u);
  // Keyed by message because separate hand-overs may arrive in any order. Three records stay below
  // the default limit of four hand-overs, so none is dropped as busy.
  std::map<std::string, nlohmann::json> by_message;
  for (const auto& arrival : arrivals)
    by_message[arrival.batch["logs"][0]["message"]] = arrival.batch["logs"][0];
  EXPECT_FALSE(by_message["bare"].contains("context"));
  EXPECT_EQ(by_message["bare"]["source"], "");
  // `plugin` was the sole attribute; once it has become the source nothing is left, and the
  // context is omitted rather than sent empty.
  EXPECT_FALSE(by_message["only plugin"].contains("context"));
  EXPECT_EQ(by_message["only plugin"]["source"], "db");
  // A `plugin` that is not text cannot name the source, so it stays in the context as a number.
  EXPECT_EQ(by_message["numeric plugin"]["source"], "");
  EXPECT_EQ(by_message["numeric plugin"]["context"]["plugin"], 5);
}

TEST_F(LogInterceptorTest, RecordsTheFilterDropsAreForwardedAlike) {
  Config config;
  config.Level = "info";
  auto filter = NewComponentFilterHandler(outputs_, config);
  auto interceptor = std::make_shared<const LogInterceptor>(filter, slot_, true);
  // Called on the object because this interceptor is not installed as the global one, which the
  // free functions need.
  interceptor->EnableForwarding();
  const auto now = std::chrono::system_clock::now();
  Record trace{now, kLevelTrace, "fine detail", {}, {}};
  ASSERT_TRUE(interceptor->Handle(trace).has_value());
  EXPECT_TRUE(outputs_->Records().empty());
  const auto arrivals = forwarder_->WaitFor(1);
  ASSERT_EQ(arrivals.size(), 1u);
  const auto& entry = arrivals[0].batch["logs"][0];
  // Trace has no name of its own here and is written as its distance from DEBUG.
  EXPECT_EQ(entry["level"], "DEBUG-4");
  EXPECT_EQ(entry["timestamp"],
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

TEST_F(LogInterceptorTest, AFailingChainIsReportedAndNothingIsForwarded) {
  auto failing = std::make_shared<RecordingHandler>(kLevelTrace, "write: broken pipe");
  auto interceptor = std::make_shared<const LogInterceptor>(failing, slot_, true);
  interceptor->EnableForwarding();
  auto result = interceptor->Handle(MakeRecord(kLevelInfo, "lost"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "write: broken pipe");
  // Repeats the failure with forwarding off, to show that a record the chain failed to write is
  // not kept either.
  interceptor->DisableForwarding();
  ASSERT_FALSE(interceptor->Handle(MakeRecord(kLevelInfo, "lost too")).has_value());
  EXPECT_TRUE(interceptor->BufferedEntries().empty());
  EXPECT_TRUE(Drained(std::move(interceptor)).empty());
}

TEST_F(LogInterceptorTest, ShutdownStopsForwardingAndKeepingUntilResumed) {
  auto interceptor = Install(true);
  std::optional<Logger> logger = NewModuleLogger("agent-core");
  logger->Info("kept before shutdown");
  ShutdownLogForwarding();
  logger->Info("during shutdown");
  // Forwarding was never on: nothing can have been handed over.
  EXPECT_TRUE(forwarder_->Arrivals().empty());
  ASSERT_EQ(interceptor->BufferedEntries().size(), 1u);
  EXPECT_EQ(interceptor->BufferedEntries()[0].Message, "kept before shutdown");

  // Resuming switches forwarding on: what was kept before goes out, new records at once.
  ResumeLogForwarding();
  logger->Info("after resume");
  auto arrivals = forwarder_->WaitFor(2);
  ASSERT_EQ(arrivals.size(), 2u);
  // The buffered batch and the real-time record travel separately, so a set is compared instead of
  // a sequence.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& arrival : arrivals) {
    seen.emplace(arrival.batch["source"], arrival.batch["logs"][0]["message"]);
  }
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(
                        std::pair<std::string, std::string>{"buffered", "kept before shutdown"},
                        std::pair<std::string, std::string>{"realtime", "after resume"}));

  // A shutdown while forwarding is on stops real-time sending as well.
  ShutdownLogForwarding();
  logger->Info("during the second shutdown");
  DisableLogForwarding();
  logger->Info("during the second shutdown, forwarding off");
  // Disabling during a shutdown does not bring keeping back: the shutdown outranks the switch.
  EXPECT_TRUE(interceptor->BufferedEntries().empty());
  logger.reset();
  EXPECT_EQ(Drained(std::move(interceptor)).size(), 2u);
  // Every record, the notice of the switch included, still reached the outputs.
  EXPECT_EQ(outputs_->Records().size(), 6u);
}

TEST_F(LogInterceptorTest, NoForwarderYetLosesTheBatch) {
  // With the slot empty a record counts as sent and is not kept for later, so the first message
  // never arrives.
  slot_->Set(nullptr);
  auto interceptor = Install(true);
  EnableLogForwarding();
  NewModuleLogger("agent-core").Info("before the bus");
  slot_->Set(forwarder_);
  NewModuleLogger("agent-core").Info("after the bus");
  const auto arrivals = Drained(std::move(interceptor));
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].batch["logs"][0]["message"], "after the bus");
}

TEST_F(LogInterceptorTest, DerivedLoggersFollowTheProcessWideSwitches) {
  auto interceptor = Install(true);
  {
    // Default returns the logger on the interceptor itself, so With and WithGroup derive new
    // interceptors here, not component loggers that look up the default each time.
    Logger derived = Default().With("component", "agent-core:derived").WithGroup("g");
    derived.Info("kept");
    EXPECT_EQ(interceptor->BufferedEntries().size(), 1u);
    EnableLogForwarding();
    derived.Info("sent");
    // One buffered batch with "kept" and one real-time batch with "sent".
    EXPECT_EQ(forwarder_->WaitFor(2).size(), 2u);
    ShutdownLogForwarding();
    derived.Info("after shutdown");
  }
  EXPECT_EQ(Drained(std::move(interceptor)).size(), 2u);
  EXPECT_EQ(outputs_->Records().size(), 3u);
}

TEST_F(LogInterceptorTest, ASlowCollectorNeverHoldsUpTheLoggingTask) {
  LogInterceptor::Options options;
  options.max_handovers = 1;
  auto interceptor = Install(true, options);
  EnableLogForwarding();
  forwarder_->Hold(true);
  // Logs on another thread so that a logger stuck behind the collector shows up as a timeout
  // instead of hanging the test.
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(interceptor->Handle(MakeRecord(kLevelInfo, "r" + std::to_string(i))).has_value());
    }
  });
  // Every record is written while the collector still holds the one hand-over; a logging task
  // that waited for it is let go before the test fails.
  const bool written_while_held = logged.wait_for(30s) == std::future_status::ready;
  EXPECT_EQ(outputs_->Records().size(), 50u);
  // Must come before `get`, which would otherwise wait forever on a logging task blocked by the
  // held collector.
  forwarder_->Hold(false);
  logged.get();
  EXPECT_TRUE(written_while_held);
  // The one hand-over in flight completes; records that found it busy were given up.
  EXPECT_GE(forwarder_->WaitFor(1).size(), 1u);
}

TEST_F(LogInterceptorTest, DisablingWhileOnSaysSoOnceWithoutBlockingLoggers) {
  auto interceptor = Install(true);
  EnableLogForwarding();
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      Logger logger = NewModuleLogger("agent-core:busy");
      while (!stop.load())
        logger.Info("busy");
    });
  }
  std::vector<std::thread> switches;
  for (int t = 0; t < 4; ++t)
    switches.emplace_back([] { DisableLogForwarding(); });
  // The switching threads are joined while the loggers still run, so a switch that needed the
  // loggers to pause would hang here.
  for (auto& thread : switches)
    thread.join();
  stop = true;
  for (auto& thread : loggers)
    thread.join();
  int notices = 0;
  for (const auto& record : outputs_->Records()) {
    notices += record.message == "log forwarding disabled, resuming log buffering";
  }
  // Four threads disable at once, but a single one makes the change from on to off, and that one
  // writes the notice.
  EXPECT_EQ(notices, 1);
}

}  // namespace
}  // namespace belmoric::logging
