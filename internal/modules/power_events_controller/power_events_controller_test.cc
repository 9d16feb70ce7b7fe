/*
 * Runs a PowerEventsController against a test bus on which a recording fake serves the plugin
 * control and api exchanges. Monotonic time is simulated and the wall clock is moved by hand, so a
 * test shifts the wall clock to create a suspend gap and then advances simulated time to let the
 * detector see it. The results are read from log records, from frames published under "autostart."
 * and from the requests the fake stored. A wait has to be armed before time is advanced over it,
 * so tests first wait for its deadline or its log record. Handlers that block are called on a
 * second thread while the test thread moves time.
 */
#include "internal/modules/power_events_controller/power_events_controller.h"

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
#include "internal/base/testing/manual_wall_clock.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/core/exchanges.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/logging/testing/test_support.h"
#include "internal/module/testing/module_testing.h"

namespace belmoric::power_events_controller {
namespace {

using namespace std::chrono_literals;
using logging::testing::AttrText;
using Notification = ::power_events::v1::PowerEventNotification;

// One request as the control exchange received it, held by value so that tests can inspect it
// after the call has returned.
struct ControlRequest {
  std::string method, caller, payload;
  core::Metadata metadata;
};

// The plugin runtime's control exchange and the api gateway, as far as the controller uses them.
class FakeAgentSide {
 public:
  // Tests set these switches before they start a controller, so that no request is being answered
  // while one changes.
  bool all_stopped = true;
  // By default no host transition is expected, so a suspend goes on to stop the plugins itself.
  std::string expected_transition = R"({"active":false})";
  bool gateway_ready = true;
  // Makes Api answer with an error after it has stored the notice, so failed attempts still count
  // in Notices().
  bool gateway_fails = false;

  core::RpcReply Control(const std::string& method, const std::string& caller,
                         const core::Metadata& metadata, const std::string& payload) {
    base::MutexLock lock(mu_);
    // The request is stored before the reply is built. A test woken by WaitForControl therefore
    // knows that the request arrived, not that the controller has already seen the answer.
    control_.push_back({method, caller, payload, metadata});
    control_changed_.NotifyAll();
    core::RpcReply reply;
    // A method without a branch here, such as "stop_all_ordered", gets a reply with neither
    // payload nor error set. The same goes for "get_plugin_instance_id" while gateway_ready holds,
    // and the controller takes that as a gateway that answers.
    if (method == "are_plugins_stopped") {
      reply.payload =
          all_stopped
              ? R"({"all_stopped":true,"stopped_plugins":[],"running_plugins":[]})"
              : R"({"all_stopped":false,"stopped_plugins":[],"running_plugins":["db.Ab12Cd34"]})";
    } else if (method == "expected_host_transition") {
      reply.payload = expected_transition;
    } else if (method == "get_plugin_instance_id" && !gateway_ready) {
      reply.error = base::Error("plugin executable not found");
    }
    return reply;
  }
  core::RpcReply Api(const std::string& method, const std::string& caller,
                     const std::string& payload) {
    base::MutexLock lock(mu_);
    Notification notice;
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function that
    // returns void.
    EXPECT_TRUE(notice.ParseFromString(payload));
    EXPECT_EQ(method, kNotifyMethod);
    EXPECT_EQ(caller, "agent-core:power-events");
    notices_.push_back(notice);
    core::RpcReply reply;
    if (gateway_fails) reply.error = base::Error("backend unreachable");
    return reply;
  }

  // Waits until `count` requests of `method` have arrived.
  void WaitForControl(const std::string& method, std::size_t count) {
    base::MutexLock lock(mu_);
    // The condition is "at least", not "exactly", so a test that starts waiting late still gets
    // through when further requests have come in. It reads control_, which mu_ guards.
    control_changed_.Wait(mu_, [&] {
      return static_cast<std::size_t>(std::count_if(
                 control_.begin(), control_.end(),
                 [&](const ControlRequest& r) { return r.method == method; })) >= count;
    });
  }

  // Returns copies in order of arrival, so the caller can look at them without holding mu_ while
  // the controller goes on sending.
  std::vector<ControlRequest> ControlOf(const std::string& method) {
    base::MutexLock lock(mu_);
    std::vector<ControlRequest> found;
    for (const auto& r : control_) {
      if (r.method == method) found.push_back(r);
    }
    return found;
  }
  std::vector<Notification> Notices() {
    base::MutexLock lock(mu_);
    return notices_;
  }

 private:
  // Guards both lists below, which the exchange handlers fill while the test thread reads them.
  base::Mutex mu_;
  base::CondVar control_changed_;
  std::vector<ControlRequest> control_;
  std::vector<Notification> notices_;
};

// Passes everything on to a real bus, except that the first publication fails.
class FirstPublishFailsBus final : public core::MessageBus {
 public:
  explicit FirstPublishFailsBus(std::shared_ptr<core::MessageBus> bus) : bus_(std::move(bus)) {}

  base::Result<> Publish(const std::string& exchange, const std::string& topic,
                         const std::string& source, const core::Metadata& metadata,
                         const std::string& payload) override {
    // exchange() returns the old value: the first call sees false and fails, and later calls see
    // true and pass through. Being atomic, it picks exactly one call to fail even if two threads
    // publish at once.
    if (!failed_.exchange(true)) return base::Fail(base::Error("publish refused"));
    return bus_->Publish(exchange, topic, source, metadata, payload);
  }

  base::Result<> AddSubscription(const bus::socket::SocketPtr& socket,
                                 const std::vector<std::string>& prefixes) override {
    return bus_->AddSubscription(socket, prefixes);
  }
  base::Result<> Close() override { return bus_->Close(); }
  base::Result<bus::socket::SocketPtr> ConnectPair(const std::string& exchange) override {
    return bus_->ConnectPair(exchange);
  }
  base::Result<std::string> GetExchangeAddress(const std::string& exchange) override {
    return bus_->GetExchangeAddress(exchange);
  }
  core::RpcReply HandleBusRequest(const std::string& exchange, const std::string& method,
                                  const std::string& source, const core::Metadata& metadata,
                                  const std::string& payload) override {
    return bus_->HandleBusRequest(exchange, method, source, metadata, payload);
  }
  base::Result<> RemoveSubscription(const bus::socket::SocketPtr& socket,
                                    const std::vector<std::string>& prefixes) override {
    return bus_->RemoveSubscription(socket, prefixes);
  }
  core::RpcReply Request(const std::string& exchange, const std::string& method,
                         const std::string& source, const core::Metadata& metadata,
                         const std::string& payload, std::chrono::nanoseconds timeout) override {
    return bus_->Request(exchange, method, source, metadata, payload, timeout);
  }
  base::Result<> Serve(const std::string& exchange, core::RpcHandlerFunc handler) override {
    return bus_->Serve(exchange, std::move(handler));
  }
  base::Result<> Unserve(const std::string& exchange) override { return bus_->Unserve(exchange); }
  base::Result<bus::socket::SocketPtr> Subscribe(
      const std::string& exchange, const std::vector<std::string>& prefixes) override {
    return bus_->Subscribe(exchange, prefixes);
  }

 private:
  const std::shared_ptr<core::MessageBus> bus_;
  std::atomic<bool> failed_ = false;
};

// Sets up bus, fakes, clocks and log capture for each test, but leaves starting the controller to
// the test, so that settings and fake answers can be put in place first.
class PowerEventsTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config::LoadAgent(dir_.File("belmoric.conf")));
    // Both exchanges are served before a controller exists, so its first request finds a handler.
    // The lambdas hold their own shared pointer to the fake, which keeps it alive for as long as
    // the bus keeps the handlers.
    ASSERT_TRUE(bus_->Serve(
        std::string(core::kPluginControlExchange),
        [side = side_](const std::string&, const std::string& method, const std::string& caller,
                       const core::Metadata& md, const std::string& payload) {
          return side->Control(method, caller, md, payload);
        }));
    ASSERT_TRUE(bus_->Serve(
        std::string(core::kApiRpcExchange),
        [side = side_](const std::string&, const std::string& method, const std::string& caller,
                       const core::Metadata&,
                       const std::string& payload) { return side->Api(method, caller, payload); }));
    // Subscribed before the controller starts, so that an early publication is not missed. The
    // prefix keeps other topics of this exchange out of Published().
    auto events = bus_->Subscribe(std::string(core::kPluginEventExchange), {"autostart."});
    ASSERT_TRUE(events);
    autostart_ = *events;
  }
  void TearDown() override {
    // The pointer is null when a test has already stopped and reset its controller. A test that
    // only stopped it gets a second Stop() here, which must succeed as well.
    if (controller_) {
      EXPECT_TRUE(controller_->Stop());
    }
  }

  // The controller uses `bus`, by default the one the fakes serve on.
  void StartController(std::shared_ptr<core::MessageBus> bus = nullptr) {
    PowerEventsOptions options;
    options.wall_clock = &wall_;
    // Taken just before Start(). Simulated time stands still until a test advances it, so the
    // detector's first tick is due at exactly start_ + 60s.
    start_ = clock().Now();
    controller_ = std::make_unique<PowerEventsController>(options);
    ASSERT_TRUE(controller_->Start(base::Context::Background(), std::string(kModuleName),
                                   bus ? bus : bus_, nullptr, nullptr));
  }

  // Moves to the next detector tick and returns once its check is done.
  void Tick() {
    ++ticks_;
    // The first wait makes sure the detector is asleep before time moves; the second sees it armed
    // for the following tick, which it does after its check. For the first tick these are start_ +
    // 60s and start_ + 120s. Tests that use this turn "power_events.resume.notify_backend" off, so
    // that a recovery has no gateway wait that needs time moved as well.
    ASSERT_TRUE(clock().WaitForDeadline(start_ + ticks_ * 60s));
    Advance(60s);
    ASSERT_TRUE(clock().WaitForDeadline(start_ + (ticks_ + 1) * 60s));
  }

  std::vector<module::testing::Frame> Published() {
    std::vector<module::testing::Frame> frames;
    // Drains what has arrived without blocking, so a second call returns just the frames published
    // since the first. The publication must be known to have happened before this is called.
    while (auto frame = autostart_->TryRecv()) {
      auto parsed = bus::v1::ParseFrame(*frame);
      EXPECT_TRUE(parsed);
      // A frame that does not parse fails the test above and is left out, since there is no value
      // to dereference.
      if (parsed) frames.push_back(*parsed);
    }
    return frames;
  }

  base::testing::TempDir dir_;
  // Members are built in the order of declaration, and installed_ needs this handler to exist
  // already.
  const std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::testing::ScopedDefaultLogger installed_{records_};
  // Advance() on the simulated clock does not move this one, so the gap the detector sees is
  // exactly what a test adds here.
  base::testing::ManualWallClock wall_{
      base::Clock::time_point(std::chrono::seconds(1'800'000'000))};
  const std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  const std::shared_ptr<FakeAgentSide> side_ = std::make_shared<FakeAgentSide>();
  bus::socket::SocketPtr autostart_;
  base::MonoClock::time_point start_;
  // Ticks done since start_; the deadlines in Tick() are worked out from both, so they must be
  // reset together.
  int ticks_ = 0;
  // Declared last and so destroyed first, while the wall clock it points to, the bus and the log
  // handler still exist.
  std::unique_ptr<PowerEventsController> controller_;
};

// Each case starts a fresh controller, applies its wall-clock steps, and compares the log and the
// autostart events with what the resulting gap should lead to.
TEST_F(PowerEventsTest, DetectorDecidesFromTheWallClockGap) {
  struct Step {
    std::chrono::nanoseconds wall_shift;
    bool stamp_resume;  // UpdateLastResumeCheck instead of a tick
  };
  struct Case {
    std::string name;
    bool all_stopped;
    std::vector<Step> steps;
    std::string record;  // the last check's record; empty: none at all
    bool recovered;
  };
  // The threshold of 300 s is inclusive, so 300 s recovers and 299 s passes unnoticed. In the
  // handled-resume case the tick sees a gap of 100 + 250 = 350 s, but the resume was stamped only
  // 250 s earlier, so nothing is done. In the last case the first tick takes over the stepped-back
  // time, and the next gap is 10 minutes; measured from the old time it would be minus 50 minutes.
  const std::vector<Case> cases = {
      {"gap of 300 s", true, {{300s, false}}, "recovering plugins after missed resume event", true},
      {"gap of 299 s", true, {{299s, false}}, "", false},
      {"gap while plugins run",
       false,
       {{10min, false}},
       "suspend gap observed, plugins running, no action",
       false},
      {"gap within 5 minutes of a handled resume",
       true,
       {{100s, true}, {250s, false}},
       "suspend gap observed, resume already handled by etw",
       false},
      {"gap after the wall clock stepped back",
       true,
       {{-1h, false}, {10min, false}},
       "recovering plugins after missed resume event",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the backend notice a recovery ends with its autostart event and does not wait for
    // the gateway.
    ASSERT_TRUE(config::Set("power_events.resume.notify_backend", false));
    side_->all_stopped = c.all_stopped;
    // StartController takes a new start_, so ticks are counted from zero again.
    ticks_ = 0;
    StartController();
    // Records from earlier cases and from this start are cut off below, so only those made during
    // the steps are judged.
    const std::size_t before = records_->Records().size();
    for (const Step& step : c.steps) {
      wall_.Advance(step.wall_shift);
      if (step.stamp_resume) {
        controller_->UpdateLastResumeCheck();
      } else {
        Tick();
      }
    }
    auto records = records_->Records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
    const bool has_record = std::any_of(records.begin(), records.end(), [&](auto& r) {
      return !c.record.empty() && r.message == c.record;
    });
    EXPECT_TRUE(c.record.empty() || has_record);
    // A gap that reaches the threshold leaves a record with this prefix whether or not it ends in
    // a recovery; a smaller one leaves none.
    const bool checked = std::any_of(records.begin(), records.end(), [](auto& r) {
      return r.message.starts_with("suspend gap observed");
    });
    EXPECT_EQ(checked, !c.record.empty());

    auto published = Published();
    ASSERT_EQ(published.size(), c.recovered ? 1u : 0u);
    if (c.recovered) {
      EXPECT_EQ(published[0].topic, "autostart.begin");
      EXPECT_EQ(published[0].envelope.source(), "agent-core:power-events");
      // This is the payload of an ordinary resume: recovery goes through the same path, and its
      // own event is the fallback that the next test covers.
      EXPECT_EQ(published[0].envelope.payload(), "power_resume");
      EXPECT_TRUE(published[0].envelope.metadata().empty());
    }
    // Stopped and dropped inside the loop, so that the next case does not inherit the last tick or
    // the resume stamp.
    EXPECT_TRUE(controller_->Stop());
    controller_.reset();
  }
}

TEST_F(PowerEventsTest, RecoveryFallsBackToItsOwnAutostartWhenTheResumeCannotPublish) {
  // Half an hour east of a whole-hour zone, so that the offset's minutes show.
  logging::testing::UseTimeZone("<+0530>-5:30");
  ASSERT_TRUE(config::Set("power_events.resume.notify_backend", false));
  // Only the controller publishes through the wrapper. Its second publication is passed to bus_,
  // where autostart_ is subscribed, so the fallback event can be received.
  StartController(std::make_shared<FirstPublishFailsBus>(bus_));
  wall_.Advance(10min);
  Tick();

  // The resume's own publication takes the one refusal, which makes the recovery fail and brings
  // in the fallback. The missing fallback error below shows that the second publication went
  // through.
  ASSERT_TRUE(records_->Has("backup resume recovery failed"));
  auto failed = records_->RecordsOf("failed to publish autostart event during resume");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(AttrText(failed[0], "error"), "publish refused");
  EXPECT_FALSE(records_->Has("backup resume fallback publish failed"));
  EXPECT_FALSE(records_->Has("autostart event published for resume"));

  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, "autostart.begin");
  EXPECT_EQ(published[0].envelope.source(), "time_based_detector");
  EXPECT_EQ(published[0].envelope.payload(), "missed_resume_recovery");
  // Unlike the resume's event, the fallback carries metadata. Its timestamp is wall time in the
  // local zone: the clock starts at 08:00:00 UTC, 10 minutes make it 08:10:00, and the offset of
  // 5:30 gives 13:40:00.
  const auto& metadata = published[0].envelope.metadata();
  EXPECT_EQ(metadata.size(), 3u);
  EXPECT_EQ(metadata.at("reason"), "missed_resume_recovery");
  EXPECT_EQ(metadata.at("trigger"), "time_based_detection");
  // 1'800'000'600 s after the epoch, as the host's clock face shows it.
  EXPECT_EQ(metadata.at("timestamp"), "2027-01-15T13:40:00+05:30");
}

TEST_F(PowerEventsTest, RecoveryTellsTheBackendOnceTheGatewayAnswers) {
  StartController();
  wall_.Advance(10min);
  // Tick() does not fit here: the backend notice is left on, so the recovery stays in the gateway
  // wait, which needs time of its own.
  ASSERT_TRUE(clock().WaitForDeadline(start_ + 60s));
  Advance(60s);
  ASSERT_TRUE(records_->WaitFor("waiting for api-gateway to be ready"));
  // The autostart event is already out while the gateway is still awaited, so restoring plugins
  // does not depend on the backend.
  ASSERT_EQ(Published().size(), 1u);
  // The first probe 5 s into the wait finds the gateway; the notice follows at once.
  ASSERT_TRUE(clock().WaitForDeadline(start_ + 65s));
  Advance(5s);
  // This record follows the notice, so once it is there the fake's list can be read without a
  // further wait.
  ASSERT_TRUE(records_->WaitFor("autostart event published for resume"));
  auto notices = side_->Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].event_type(), Notification::RESUME);
  // The start value plus the 10 minutes added by hand; the 65 s of simulated time do not show,
  // because notices are stamped from the wall clock.
  EXPECT_EQ(notices[0].event_timestamp().seconds(), 1'800'000'600);
  ASSERT_EQ(side_->ControlOf("get_plugin_instance_id").size(), 1u);
  EXPECT_EQ(side_->ControlOf("get_plugin_instance_id")[0].payload, "api-gateway");
  // The status query goes out under the module's name, whereas notices and stop requests use
  // "agent-core:power-events".
  EXPECT_EQ(side_->ControlOf("are_plugins_stopped")[0].caller, "power_events_controller");
}

TEST_F(PowerEventsTest, StopEndsTheGatewayWaitAndNothingFollows) {
  side_->gateway_ready = false;
  StartController();
  wall_.Advance(10min);
  ASSERT_TRUE(clock().WaitForDeadline(start_ + 60s));
  Advance(60s);
  // Stop() must meet a wait that is already running, otherwise the test would not show that it can
  // be interrupted.
  ASSERT_TRUE(records_->WaitFor("waiting for api-gateway to be ready"));
  ASSERT_EQ(Published().size(), 1u);

  // No clock movement: only the stop signal can end the wait.
  EXPECT_TRUE(controller_->Stop());
  EXPECT_TRUE(records_->Has("power events controller stopped"));
  // Goes well past the 60 s gateway deadline, so that a wait which had outlived Stop() would run
  // out and leave one of the records below.
  Advance(2min);
  EXPECT_FALSE(records_->Has("api gateway readiness deadline exceeded"));
  EXPECT_FALSE(records_->Has("power event notification skipped"));
  // The first probe is due 5 s into the wait, and no time passed before Stop().
  EXPECT_TRUE(side_->ControlOf("get_plugin_instance_id").empty());
  // The recovery's event was drained by the earlier Published() call, so this covers what came
  // after it.
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(side_->Notices().empty());
}

TEST_F(PowerEventsTest, GatewayThatNeverAnswersSkipsTheNotice) {
  side_->gateway_ready = false;
  StartController();
  // HandleScreenOn blocks until the gateway wait is over, so it needs its own thread while this
  // one moves time. It reports success even though the notice is skipped.
  std::thread screen([&] { EXPECT_TRUE(controller_->HandleScreenOn()); });
  ASSERT_TRUE(records_->WaitFor("waiting for api-gateway to be ready"));
  // Time has not moved since the wait began, so this is also the instant from which its pauses and
  // its 60 s deadline count.
  const auto began = clock().Now();
  // Each pause is advanced only once the probe before it was made: a deadline wait alone can be
  // met by another wait armed for the same instant.
  for (int probe = 1; probe <= 12; ++probe) {
    // Before the third pause, for example, two probes must have arrived; only then is the deadline
    // at 15 s sure to belong to this wait.
    if (probe > 1) side_->WaitForControl("get_plugin_instance_id", probe - 1);
    ASSERT_TRUE(clock().WaitForDeadline(began + probe * 5s));
    Advance(5s);
  }
  screen.join();
  // Twelve pauses of 5 s fill the 60 s deadline. Probes follow the pauses ending at 5 s to 55 s,
  // which makes 11; the twelfth pause ends at the deadline and is not followed by one.
  EXPECT_EQ(side_->ControlOf("get_plugin_instance_id").size(), 11u);
  auto skipped = records_->RecordsOf("power event notification skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(AttrText(skipped[0], "event_type"), "SCREEN_ON");
  EXPECT_TRUE(side_->Notices().empty());
}

TEST_F(PowerEventsTest, RetriesWithDoublingPauses) {
  side_->gateway_fails = true;
  StartController();
  std::optional<base::Error> failure;
  // The call sleeps between attempts, so it runs beside the test thread. The error it stores is
  // read after join(), which orders the two accesses.
  std::thread resume([&] {
    auto sent = controller_->SendResumeNotification();
    if (!sent) failure = sent.error();
  });
  auto at = clock().Now();
  // Five attempts have four pauses between them, 30 s in all, which stays short of the detector's
  // first tick at 60 s. A pause after the last attempt would leave join() hanging, since nobody
  // advances time any more.
  for (auto pause : {2s, 4s, 8s, 16s}) {
    ASSERT_TRUE(clock().WaitForDeadline(at + pause));
    Advance(pause);
    at += pause;
  }
  resume.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Message(), "failed to send backend notification after 5 attempts");
  EXPECT_EQ(side_->Notices().size(), 5u);
  auto failed = records_->RecordsOf("backend notification failed; retrying");
  // The last attempt is logged like the others, so there are five records for four pauses.
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(AttrText(failed[4], "attempt"), "5");
  EXPECT_EQ(AttrText(failed[4], "max_retries"), "5");
  EXPECT_THAT(AttrText(failed[4], "error").value_or(""),
              ::testing::HasSubstr("api-gateway RPC proxy failed: "));
}

TEST_F(PowerEventsTest, SleepStopsEveryPluginButThoseKeptRunning) {
  ASSERT_TRUE(config::Set("power_events.sleep.keep_running_plugins", "database, api-gateway"));
  StartController();
  ASSERT_TRUE(controller_->HandleSleep());
  // The repeated signal succeeds but has no effect, which is why one stop request and one notice
  // are expected below.
  ASSERT_TRUE(controller_->HandleSleep());
  EXPECT_TRUE(records_->Has("duplicate sleep signal ignored"));
  auto stops = side_->ControlOf("stop_all_ordered");
  ASSERT_EQ(stops.size(), 1u);
  // The comma-separated setting arrives as a list with the blanks trimmed. An empty "only"
  // together with "except" asks for every plugin but the named ones.
  EXPECT_EQ(stops[0].payload, R"({"only":[],"except":["database","api-gateway"]})");
  EXPECT_EQ(stops[0].caller, "agent-core:power-events");
  EXPECT_EQ(stops[0].metadata.at("suspend"), "true");
  // The pre-transition notice, without waiting for the gateway.
  auto notices = side_->Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].event_type(), Notification::SLEEP);
  EXPECT_TRUE(side_->ControlOf("get_plugin_instance_id").empty());

  // HandleResume runs on the test thread here, so a gateway wait would block it with nobody left
  // to advance time.
  ASSERT_TRUE(config::Set("power_events.resume.notify_backend", false));
  ASSERT_TRUE(controller_->HandleResume());
  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].envelope.payload(), "power_resume");
  // The first resume has used up the sleep, so a second one must not publish another autostart
  // event.
  ASSERT_TRUE(controller_->HandleResume());
  EXPECT_TRUE(records_->Has("duplicate resume signal ignored"));
  EXPECT_TRUE(Published().empty());
}

TEST_F(PowerEventsTest, AnUnreadableStopSettingStillStops) {
  ASSERT_TRUE(config::Set("power_events.suspend.stop_plugins", "maybe"));
  ASSERT_TRUE(config::Set("power_events.suspend.notify_backend", false));
  StartController();
  // "maybe" is no boolean, so the default for stopping plugins applies, and that default is to
  // stop them. The notice setting is readable and is obeyed.
  ASSERT_TRUE(controller_->HandleSuspend());
  EXPECT_TRUE(records_->Has("config value is not a valid boolean; default retained"));
  EXPECT_EQ(side_->ControlOf("stop_all_ordered").size(), 1u);
  EXPECT_TRUE(side_->Notices().empty());
}

TEST_F(PowerEventsTest, AnExpectedHostTransitionKeepsThePluginsToIt) {
  // With "active" true the controller leaves the stop to the prepared transition and logs its id
  // and revision. It sends no stop request and does not shut log forwarding down.
  side_->expected_transition = R"({"active":true,"transition_id":"tr-7","revision":4})";
  StartController();
  ASSERT_TRUE(controller_->HandleSuspend());
  EXPECT_TRUE(side_->ControlOf("stop_all_ordered").empty());
  EXPECT_FALSE(records_->Has("log forwarding shutdown complete"));
  auto expected = records_->RecordsOf("expected actions transition already prepared");
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(AttrText(expected[0], "transition_id"), "tr-7");
  EXPECT_EQ(AttrText(expected[0], "receipt_revision"), "4");

  ASSERT_TRUE(config::Set("power_events.resume.notify_backend", false));
  // The suspend stopped no plugins itself, so the resume has nothing to restart and publishes no
  // event.
  ASSERT_TRUE(controller_->HandleResume());
  EXPECT_TRUE(records_->Has("resume required no plugin restoration"));
  EXPECT_TRUE(Published().empty());
}

TEST_F(PowerEventsTest, NoticesCarryTheEventAndTheWallTime) {
  struct Case {
    std::string action;
    Notification::EventType expected;
  };
  // An action the controller does not recognise as a power change still produces a notice, as
  // SUSPEND. "PowerActionSleep" gives the same type by its own mapping, so just one record of the
  // fallback is expected after the loop.
  const std::vector<Case> cases = {
      {"PowerActionHibernate", Notification::HIBERNATE},
      {"PowerActionSleep", Notification::SUSPEND},
      {"PowerActionShutdownReset", Notification::SHUTDOWN},
      {"PowerActionNone", Notification::SUSPEND},
  };
  StartController();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(controller_->SendPowerActionNotification(c.action));
    EXPECT_EQ(side_->Notices().back().event_type(), c.expected);
  }
  EXPECT_EQ(records_->RecordsOf("power action treated as suspend").size(), 1u);

  ASSERT_TRUE(config::Set("power_events.sleep.stop_plugins", false));
  // Half a second is included to check both parts of the timestamp: 1.5 s after the start gives 1
  // whole second and 500'000'000 ns.
  wall_.Advance(1500ms);
  ASSERT_TRUE(controller_->HandleModernStandbyEntry());
  const Notification notice = side_->Notices().back();
  EXPECT_EQ(notice.event_type(), Notification::SLEEP);
  // Protobuf sends an enum as its number, so the number is pinned along with the name; the file
  // and message names below are pinned in the same way.
  EXPECT_EQ(static_cast<int>(notice.event_type()), 3);
  EXPECT_EQ(notice.event_timestamp().seconds(), 1'800'000'001);
  EXPECT_EQ(notice.event_timestamp().nanos(), 500'000'000);
  EXPECT_EQ(Notification::descriptor()->file()->name(), "power_events.proto");
  EXPECT_EQ(Notification::descriptor()->full_name(), "power_events.v1.PowerEventNotification");
}

}  // namespace
}  // namespace belmoric::power_events_controller
