// Readiness, start failure, drain and workload reports, and the heartbeat with its drop counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/testing/simulated_clock.h"
#include "internal/core/exchanges.h"
#include "tests/grpc/harness.h"

namespace belmoric::plugin_host::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

const std::string kEvents = std::string(core::kPluginEventExchange);

core::Metadata MetadataOf(const BusProbe::Frame& frame) {
  return bus::v1::MetadataOf(frame.envelope);
}

// The topic of the probe's next frame, or `marker`, which it publishes now: the marker first means
// that nothing was on its way to the probe before it.
std::string NextTopicOrMarker(Harness& h, BusProbe& probe, const std::string& marker) {
  EXPECT_TRUE(h.bus().Publish(kEvents, marker, "agent-core:test", {}, {}));
  auto frame = probe.Next(5s);
  return frame ? frame->topic : "<nothing>";
}

TEST(LifecycleTest, ReadyAndStartFailedAreEventsOfThePlugin) {
  Harness h;
  h.RegisterPlugin();
  BusProbe probe(h.bus(), kEvents, {"ready.", "startfailed."});

  // Every call publishes again.
  ASSERT_TRUE(h.plugin().NotifyReady().ok());
  ASSERT_TRUE(h.plugin().NotifyReady().ok());
  for (int i = 0; i < 2; ++i) {
    auto frame = probe.Next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->topic, "ready." + kPluginID);
    EXPECT_EQ(frame->envelope.source(), kPluginID);
    EXPECT_THAT(MetadataOf(*frame), IsEmpty());
    EXPECT_EQ(frame->envelope.payload(), "");
  }

  for (const auto& [message, published] : std::vector<std::pair<std::string, std::string>>{
           {"", "unspecified start failure"}, {"port 80 busy", "port 80 busy"}}) {
    ASSERT_TRUE(h.plugin().NotifyStartFailed(message).ok());
    auto frame = probe.Next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->topic, "startfailed." + kPluginID);
    EXPECT_EQ(frame->envelope.source(), kPluginID);
    EXPECT_THAT(MetadataOf(*frame), ElementsAre(Pair("error", published)));
  }
}

TEST(LifecycleTest, RefusedPublicationIsAnInternalError) {
  Harness h;
  h.RegisterPlugin();
  // An exchange that already serves requests refuses publications.
  ASSERT_TRUE(h.bus().Serve(kEvents, [](auto&&...) { return core::RpcReply{}; }));

  auto ready = h.plugin().NotifyReady();
  EXPECT_EQ(ready.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(ready.error_message(),
              ::testing::StartsWith("failed to publish ready event: failed to access exchange: "
                                    "operation requires pattern 'pubsub'"));
  auto failed = h.plugin().NotifyStartFailed("x");
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(failed.error_message(),
              ::testing::StartsWith("failed to publish start failed event: "));
  EXPECT_THAT(h.RecordsOf("error publishing ready event for topic"), SizeIs(1));
}

TEST(LifecycleTest, DrainAndWorkloadReportsReachTheRuntime) {
  Harness h;
  h.RegisterPlugin();
  ASSERT_TRUE(h.plugin().BeginDrain("").ok());
  ASSERT_TRUE(h.plugin().BeginDrain("maintenance").ok());
  auto drains = h.controller().Calls("draining");
  ASSERT_THAT(drains, SizeIs(2));
  EXPECT_THAT(drains[0].args, ElementsAre("unspecified"));
  EXPECT_THAT(drains[1].args, ElementsAre("maintenance"));
  EXPECT_EQ(drains[0].plugin_id, kPluginID);

  ASSERT_TRUE(h.plugin().ReportWorkloadState(pb::WORKLOAD_STATE_BUSY, "job", "backup").ok());
  // Class and detail are passed on as received, also when idle.
  ASSERT_TRUE(h.plugin().ReportWorkloadState(pb::WORKLOAD_STATE_IDLE, "job", "done").ok());
  auto reports = h.controller().Calls("workload");
  ASSERT_THAT(reports, SizeIs(2));
  EXPECT_THAT(reports[0].args, ElementsAre("busy", "job", "backup"));
  EXPECT_THAT(reports[1].args, ElementsAre("idle", "job", "done"));

  for (const auto& [state, shown] : std::vector<std::pair<int, std::string>>{
           {pb::WORKLOAD_STATE_UNSPECIFIED, "WORKLOAD_STATE_UNSPECIFIED"}, {7, "7"}, {-1, "-1"}}) {
    auto refused = h.plugin().ReportWorkloadState(state, "job", "");
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error_message(), "workload state must be IDLE or BUSY, got " + shown);
  }
  EXPECT_THAT(h.controller().Calls("workload"), SizeIs(2));
}

// A ready report and the RPC stream the plugin opened before it, on a clock that moves only when
// the test advances it.
class ReadyAfterStreamTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // Lets held admissions go when the test ends, also when it ends early, so that the service's
  // serving task can be joined.
  struct ReleaseAtExit {
    FakeController& controller;
    ~ReleaseAtExit() { controller.ReleaseAdmissions(); }
  };

  // Opens the plugin's RPC stream with its admission held back.
  std::unique_ptr<testplugin::RpcStream> OpenHeldStream(Harness& h) {
    h.controller().HoldAdmissions();
    auto stream = h.plugin().OpenRpcStream();
    EXPECT_THAT(h.controller().WaitFor("admitting", 1), SizeIs(1));
    return stream;
  }

  // Reports ready on a thread of its own; returns once the report waits, a wait of `wait` from
  // now.
  std::thread ReportReady(Harness& h, std::chrono::nanoseconds wait) {
    const auto deadline = clock().Now() + wait;
    std::thread ready([&h] { EXPECT_TRUE(h.plugin().NotifyReady().ok()); });
    EXPECT_TRUE(clock().WaitForDeadline(deadline)) << "the ready report did not wait";
    return ready;
  }

  static std::string NextTopic(Harness& h, BusProbe& probe) {
    return NextTopicOrMarker(h, probe, "ready.marker");
  }
};

TEST_F(ReadyAfterStreamTest, TheReadyEventWaitsUntilTheStreamIsInPlace) {
  Harness h;
  ReleaseAtExit release{h.controller()};
  h.RegisterPlugin();
  BusProbe probe(h.bus(), kEvents, {"ready."});
  ASSERT_TRUE(h.plugin().RegisterRpcHandler("demo.v1.control", "run", false).ok());

  auto stream = OpenHeldStream(h);
  std::thread ready = ReportReady(h, 5s);
  EXPECT_EQ(NextTopic(h, probe), "ready.marker");
  h.controller().ReleaseAdmissions();
  auto frame = probe.Next(5s);
  ready.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->topic, "ready." + kPluginID);

  // Whoever acts on the ready event reaches the plugin.
  stream->ServeAgentRequests([](const pb::RpcCall& request) -> std::optional<pb::RpcCall> {
    pb::RpcCall answer;
    answer.set_request_id(request.request_id());
    answer.set_call_type(pb::RpcCall::PLUGIN_RESPONSE);
    answer.set_payload("pong");
    return answer;
  });
  core::RpcReply reply;
  ASSERT_TRUE(clock().ReturnsWithoutTimePassing([&] {
    reply = h.bus().Request("demo.v1.control", "run", "agent-core:scheduler", {}, "ping", 5s);
  }));
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  EXPECT_EQ(reply.payload, "pong");
  EXPECT_THAT(h.RecordsOf("plugin ready before its rpc stream was admitted"), IsEmpty());
}

TEST_F(ReadyAfterStreamTest, AStreamNeverAdmittedHoldsTheReadyEventBackOnlyForItsWait) {
  HarnessOptions options;
  options.service.ready_stream_wait = 2s;
  Harness h(std::move(options));
  ReleaseAtExit release{h.controller()};
  h.RegisterPlugin();
  BusProbe probe(h.bus(), kEvents, {"ready."});

  auto stream = OpenHeldStream(h);
  std::thread ready = ReportReady(h, 2s);
  Advance(2s - 1ns);
  EXPECT_EQ(NextTopic(h, probe), "ready.marker");
  Advance(1ns);
  auto frame = probe.Next(5s);
  ready.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->topic, "ready." + kPluginID);
  auto warned = h.RecordsOf("plugin ready before its rpc stream was admitted");
  ASSERT_THAT(warned, SizeIs(1));
  EXPECT_EQ(Harness::Attr(warned[0], "plugin_name"), "demo");
}

// Heartbeat periods on a clock that moves only when the test advances it.
class HeartbeatTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // The next heartbeat frame, or the marker that the test publishes after whatever it advanced
  // past: a frame before the marker went out before it.
  static std::string NextTopic(Harness& h, BusProbe& probe) {
    return NextTopicOrMarker(h, probe, "heartbeat.marker");
  }
};

TEST_F(HeartbeatTest, BeatsEveryPeriodWithoutMetadataUntilStop) {
  HarnessOptions options;
  options.heartbeat_interval_sec = 30;
  Harness h(std::move(options));
  BusProbe probe(h.bus(), kEvents, {"heartbeat."});
  h.RegisterPlugin();
  // The first beat is armed a whole period after the registration, not at once.
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 30s));
  EXPECT_EQ(clock().NextDeadline(), clock().Now() + 30s);
  Advance(30s - 1ns);
  EXPECT_EQ(NextTopic(h, probe), "heartbeat.marker");
  for (int i = 0; i < 3; ++i) {
    if (i == 0) {
      Advance(1ns);
    } else {
      // The beat just seen arms the next one a period later; moving the clock before that would
      // find the beat's thread between its publication and its next wait.
      ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 30s));
      Advance(30s);
    }
    auto beat = probe.Next(5s);
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->topic, "heartbeat." + kPluginID);
    EXPECT_EQ(beat->envelope.source(), kPluginID);
    EXPECT_THAT(MetadataOf(*beat), IsEmpty());
    EXPECT_EQ(beat->envelope.payload(), "");
    EXPECT_EQ(NextTopic(h, probe), "heartbeat.marker");
  }

  h.service().Stop();
  ASSERT_TRUE(h.WaitForRecord("stopping heartbeat publisher"));
  Advance(120s);
  EXPECT_EQ(NextTopic(h, probe), "heartbeat.marker");
  EXPECT_THAT(h.RecordsOf("stopping heartbeat publisher"), SizeIs(1));
}

TEST_F(HeartbeatTest, NoBeatForAnIntervalOfZeroOrLess) {
  for (std::int64_t interval : {0, -5}) {
    SCOPED_TRACE(interval);
    HarnessOptions options;
    options.heartbeat_interval_sec = interval;
    Harness h(std::move(options));
    BusProbe probe(h.bus(), kEvents, {"heartbeat."});
    h.RegisterPlugin();
    // Said by the heartbeat task, which the registration starts and does not wait for.
    ASSERT_TRUE(h.WaitForRecord("heartbeat interval invalid"));
    Advance(1h);
    EXPECT_EQ(NextTopic(h, probe), "heartbeat.marker");
    auto said = h.RecordsOf("heartbeat interval invalid");
    ASSERT_THAT(said, SizeIs(1));
    EXPECT_EQ(said[0].level, logging::kLevelInfo);
    EXPECT_EQ(Harness::Attr(said[0], "heartbeat_interval_sec"), std::to_string(interval));
  }
}

TEST_F(HeartbeatTest, CarriesEveryDropCounterOnceSomethingWasDropped) {
  HarnessOptions options;
  options.heartbeat_interval_sec = 1;
  Harness h(std::move(options));
  h.RegisterPlugin();
  auto receive = h.plugin().OpenReceive();
  ASSERT_TRUE(h.plugin().Subscribe(std::string(RawFrameBus::kRawExchange), "*").ok());

  // A frame without the topic separator is dropped; the subscription keeps working.
  ASSERT_TRUE(h.raw_bus().SendRaw("no separator here"));
  auto envelope = bus::v1::formatPublishMessage("after", "someone", {}, "still works");
  ASSERT_TRUE(envelope);
  ASSERT_TRUE(h.raw_bus().SendRaw(*envelope));
  auto delivered = receive->Next(5s);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->topic(), "after");
  EXPECT_EQ(delivered->payload(), "still works");

  BusProbe probe(h.bus(), kEvents, {"heartbeat."});
  // The receive stream's wait for its write may still be armed: wait for the beat's own.
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 1s));
  Advance(1s);
  auto beat = probe.Next(5s);
  ASSERT_TRUE(beat);
  EXPECT_THAT(MetadataOf(*beat),
              UnorderedElementsAre(Pair("dropped_total", "1"), Pair("dropped_full", "0"),
                                   Pair("dropped_cancelled", "0"), Pair("dropped_nilchan", "0"),
                                   Pair("dropped_malformed", "1"), Pair("dropped_teardown", "0")));
  EXPECT_THAT(h.RecordsOf("dropping malformed bus message (no newline separator)"), SizeIs(1));
}

}  // namespace
}  // namespace belmoric::plugin_host::testing
