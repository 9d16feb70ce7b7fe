#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::RegisterLine;
using testing::StreamOf;

constexpr auto kGrace = 600ms;

class StreamMonitorTest : public testing::RuntimeTest {
 protected:
  void Launch(const base::Context& ctx = base::Context::Background()) {
    config_.Set("agent.plugins.restart_policy", "never\n");
    store_.Install("demo", "1.0.0", RegisterLine("demo") + "\nexec cat");
    PluginRuntimeOptions options = Options();
    options.rpc_stream_grace = kGrace;
    runtime_ = NewPluginRuntimeModule(options);
    ASSERT_TRUE(runtime_->Start(ctx, runtime_->Name(), bus_,
                                std::make_shared<module::testing::FakeAgentConfig>(settings_),
                                rpc_));
    auto id = Internals().StartPlugin("demo");
    ASSERT_TRUE(id) << id.error().Message();
    id_ = *id;
    inst_ = Internals().table().isPluginRunning("demo");
    ASSERT_TRUE(NextEvent());
  }
  // Closes the stream now and waits until its monitor is armed.
  void CloseStream() {
    closed_at_ = base::Monotonic().Now();
    runtime_->NotifyPluginRpcStreamClosed(id_);
    ASSERT_TRUE(clock().WaitForDeadline(closed_at_ + kGrace));
  }

  std::string id_;
  std::shared_ptr<PluginInstance> inst_;
  base::MonoClock::time_point closed_at_;
};

TEST_F(StreamMonitorTest, AConnectedPluginArmsNothing) {
  Launch();
  EXPECT_FALSE(clock().NextDeadline()) << "a plugin that never opened a stream counts as connected";
  ASSERT_TRUE(runtime_->AdmitPluginRPCStream(id_, StreamOf(9)));
  EXPECT_FALSE(clock().NextDeadline());
}

TEST_F(StreamMonitorTest, AStreamBackWithinTheGraceIsRestoredWithoutRecovery) {
  Launch();
  CloseStream();
  Advance(300ms);
  // A second notice of the same disconnect moves nothing.
  runtime_->NotifyPluginRpcStreamClosed(id_);
  Advance(200ms);
  ASSERT_TRUE(runtime_->AdmitPluginRPCStream(id_, StreamOf(9)));
  EXPECT_TRUE(logs_.Has("plugin connection restored"));
  Advance(1s);
  EXPECT_FALSE(logs_.Has("plugin connection remains unavailable"));
  EXPECT_FALSE(inst_->IsProcessExited());
  std::shared_ptr<base::Signal> monitor_done = inst_->rpcStreamMonitorDone();
  ASSERT_TRUE(monitor_done);
  monitor_done->Wait();
}

TEST_F(StreamMonitorTest, AStreamClosedPastTheGraceRecyclesTheProcess) {
  Launch();
  CloseStream();
  Advance(kGrace);
  ASSERT_TRUE(logs_.WaitFor("plugin connection remains unavailable"));
  EXPECT_EQ(runtime_->AdmitPluginRPCStream(id_, StreamOf(9)), nullptr)
      << "recovery is committed: no new stream";
  ASSERT_TRUE(clock().WaitForDeadline(base::Monotonic().Now() + 5s));
  Advance(5s);
  EXPECT_THAT(NextEvents(1), ElementsAre("stopped." + id_ + " reason=crash"));
  EXPECT_TRUE(logs_.Has("plugin stop deadline exceeded; termination initiated"));
  EXPECT_TRUE(logs_.Has("plugin process force killed after rpc stream closure"));
  EXPECT_TRUE(inst_->rpcStreamRecoveryForced());
  EXPECT_EQ(logs_.Records("plugin connection remains unavailable").size(), 1u);
}

TEST_F(StreamMonitorTest, APluginThatExitsAfterTheGraceIsNotKilled) {
  Launch();
  CloseStream();
  Advance(kGrace);
  ASSERT_TRUE(logs_.WaitFor("plugin connection remains unavailable"));
  ASSERT_TRUE(inst_->StartedProcess()->Kill(SIGTERM, false));
  EXPECT_THAT(NextEvents(1), ElementsAre("stopped." + id_ + " reason=crash"));
  EXPECT_TRUE(logs_.WaitFor("plugin process exited gracefully after rpc stream closure"));
  EXPECT_FALSE(inst_->rpcStreamRecoveryForced());
}

TEST_F(StreamMonitorTest, DuringShutdownAClosedStreamForcesNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Launch(ctx);
  cancel();
  CloseStream();
  Advance(kGrace);
  ASSERT_TRUE(logs_.WaitFor("rpc stream closed during shutdown - not forcing restart"));
  EXPECT_FALSE(clock().NextDeadline());
  EXPECT_FALSE(inst_->IsProcessExited());
  EXPECT_FALSE(logs_.Has("cancelling plugin context for graceful shutdown"));
}

TEST_F(StreamMonitorTest, AStopEndsTheMonitor) {
  Launch();
  CloseStream();
  ASSERT_TRUE(Internals().stopper().stopPluginDetailed(id_, "shutdown"));
  EXPECT_TRUE(logs_.Has("cancelling rpc stream monitor"));
  Advance(kGrace);
  EXPECT_FALSE(logs_.Has("plugin connection remains unavailable"));
}

class StreamCallbackTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    store_.Install("demo", "1.0.0", RegisterLine("demo") + "\nexec cat");
    StartRuntime();
    auto id = Internals().StartPlugin("demo");
    ASSERT_TRUE(id) << id.error().Message();
    id_ = *id;
    inst_ = Internals().table().isPluginRunning("demo");
    ASSERT_TRUE(NextEvent());
  }
  std::string id_;
  std::shared_ptr<PluginInstance> inst_;
};

TEST_F(StreamCallbackTest, ADisconnectIsMeasuredFromItsFirstNotice) {
  EXPECT_TRUE(inst_->IsRoutable()) << "an instance counts as connected before its first stream";
  const auto t0 = base::Monotonic().Now();
  Internals().streams().notifyPluginRPCStreamClosedAt(id_, t0);
  Internals().streams().notifyPluginRPCStreamClosedAt(id_, t0 + 5s);
  EXPECT_FALSE(inst_->IsRoutable());

  // A registration that fails keeps the disconnect as it was.
  EXPECT_EQ(Internals().streams().admitPluginRPCStreamAt(
                id_, [] { return nullptr; }, t0 + 10s),
            nullptr);
  EXPECT_FALSE(inst_->rpcStreamActive());

  auto handle = Internals().streams().admitPluginRPCStreamAt(id_, StreamOf(42), t0 + 59s);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->StreamID(), 42u);
  EXPECT_TRUE(inst_->IsRoutable());
  auto restored = logs_.Records("plugin connection restored");
  ASSERT_EQ(restored.size(), 1u);
  std::optional<std::chrono::nanoseconds> downtime;
  for (const auto& attr : restored[0].attrs) {
    if (attr.key != "downtime") continue;
    logging::Value value = attr.value.Resolve();
    if (auto* d = value.As<std::chrono::nanoseconds>()) downtime = *d;
  }
  EXPECT_EQ(downtime, std::chrono::nanoseconds(59s)) << "measured from the first of two notices";
  const RpcStreamState state = inst_->rpcStreamState();
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.stream_id, 42u);
  EXPECT_FALSE(state.closed_at);
}

// A plugin may open a short-lived stream for every few calls: its return after an ordinary close
// is detail, and the operator hears of it only after a loss they were told of (a reset for an
// oversized message, reported at ERROR).
TEST_F(StreamCallbackTest, ARestoredStreamIsSaidAtInfoOnlyAfterALossTheOperatorWasToldOf) {
  std::uint64_t stream = 10;
  const auto reconnect = [&] {
    runtime_->NotifyPluginRpcStreamClosed(id_);
    ASSERT_TRUE(runtime_->AdmitPluginRPCStream(id_, StreamOf(++stream)));
  };
  reconnect();
  reconnect();
  runtime_->NotifyPluginOversizedMessage(id_, 5000000, 4194304);
  reconnect();
  reconnect();
  std::vector<logging::Level> levels;
  for (const auto& record : logs_.Records("plugin connection restored"))
    levels.push_back(record.level);
  EXPECT_THAT(levels, ElementsAre(logging::kLevelDebug, logging::kLevelDebug, logging::kLevelInfo,
                                  logging::kLevelDebug));
}

TEST_F(StreamCallbackTest, AdmissionIsRefusedWithoutAFactoryAnInstanceOrAfterCommittedRecovery) {
  EXPECT_EQ(runtime_->AdmitPluginRPCStream(id_, nullptr), nullptr);
  EXPECT_EQ(runtime_->AdmitPluginRPCStream("demo.unknown1", StreamOf(1)), nullptr);
  runtime_->NotifyPluginRpcStreamClosed(id_);
  // Recovery committed for the disconnect in progress.
  ASSERT_TRUE(inst_->observePersistentDisconnect(base::Monotonic().Now(), 0s));
  EXPECT_EQ(runtime_->AdmitPluginRPCStream(id_, StreamOf(2)), nullptr);
  EXPECT_TRUE(logs_.Has("ignoring rpc stream reconnect after process recovery committed"));
}

TEST_F(StreamCallbackTest, OversizedMessagesAndDrainsAreRecorded) {
  runtime_->NotifyPluginOversizedMessage(id_, 5000000, 4194304);
  EXPECT_TRUE(inst_->oversizedStreamReset());
  auto event = NextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->topic, "oversized-message." + id_);
  EXPECT_EQ(event->metadata["observed_bytes"], "5000000");
  EXPECT_EQ(event->metadata["limit_bytes"], "4194304");
  ASSERT_TRUE(runtime_->AdmitPluginRPCStream(id_, StreamOf(7)));
  EXPECT_FALSE(inst_->oversizedStreamReset()) << "a new stream clears the reset";

  runtime_->NotifyPluginDraining("demo.unknown1", "update");
  EXPECT_TRUE(logs_.Has("ignoring drain notification for non-running plugin"));
  runtime_->NotifyPluginDraining(id_, "update");
  EXPECT_TRUE(inst_->draining());
  EXPECT_FALSE(inst_->IsRoutable());
  EXPECT_TRUE(logs_.Has("plugin entered drain mode"));
  EXPECT_TRUE(NoMoreEvents());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
