#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::RegisterLine;

// Plugins that are not restarted, so that each exit ends in its release.
class ExitWatcherTest : public testing::RuntimeTest {
 protected:
  ExitWatcherTest() { config_.Set("agent.plugins.restart_policy", "never\n"); }
};

TEST_F(ExitWatcherTest, AnUnplannedExitIsReleasedWithItsClassifiedReason) {
  const struct {
    std::string name;
    std::string ending;
    std::string reason;
    std::string exit_code;
  } cases[] = {
      {"idle", "exit 10", "idle", "10"},
      {"clean", "exit 0", "crash", "0"},
      {"failing", "exit 3", "crash", "3"},
      {"killed", "kill -KILL $$", "crash", "-1"},
  };
  for (const auto& c : cases) {
    // The pause lets the registration finish before the process ends.
    store_.Install(c.name, "1.0.0", RegisterLine(c.name) + "\nsleep 0.3\n" + c.ending);
  }
  StartRuntime();
  for (const auto& c : cases) {
    auto id = runtime_->StartPlugin(c.name);
    ASSERT_TRUE(id) << c.name << ": " << id.error().Message();
    EXPECT_THAT(NextEvents(2),
                ElementsAre("starting." + *id, "stopped." + *id + " reason=" + c.reason))
        << c.name;
    bool logged = false;
    for (const auto& record : logs_.Records("plugin process exited")) {
      if (module::testing::LogCapture::Attr(record, "plugin_id") != *id) continue;
      logged = true;
      EXPECT_EQ(module::testing::LogCapture::Attr(record, "reason"), c.reason);
      EXPECT_EQ(module::testing::LogCapture::Attr(record, "exit_code"), c.exit_code);
    }
    EXPECT_TRUE(logged) << c.name;
  }
  EXPECT_TRUE(runtime_->runningInstanceIDs().empty());
}

TEST_F(ExitWatcherTest, AGrandchildHoldingStandardErrorDelaysTheReleaseOnlyBriefly) {
  store_.Install(
      "parent", "1.0.0",
      RegisterLine("parent") + "\nsleep 1000 &\nsleep 0.3\necho 'last words' >&2\nexit 0");
  StartRuntime();
  auto id = runtime_->StartPlugin("parent");
  ASSERT_TRUE(id) << id.error().Message();
  auto inst = runtime_->isPluginRunning("parent");
  ASSERT_TRUE(inst);
  const pid_t group = inst->StartedProcess()->pid();
  EXPECT_THAT(NextEvents(1), ElementsAre("starting." + *id));

  // The drain of standard error is the one timed wait once the plugin has exited.
  ASSERT_TRUE(clock().WaitForPending(1));
  EXPECT_FALSE(inst->processExited().IsClosed());
  Advance(2s);
  EXPECT_THAT(NextEvents(1), ElementsAre("stopped." + *id + " reason=crash"));
  EXPECT_TRUE(inst->processExited().IsClosed());
  EXPECT_TRUE(runtime_->runningInstanceIDs().empty());
  ::kill(-group, SIGKILL);
}

// A stream handle as the RPC manager would return it.
class FakeStreamHandle final : public core::PluginStreamHandle {
 public:
  explicit FakeStreamHandle(std::uint64_t id) : id_(id) {}
  base::Result<> Send(::plugin::v1::RpcCall) override { return {}; }
  std::uint64_t StreamID() const override { return id_; }
  const base::Signal& Wedged() const override { return wedged_; }

 private:
  std::uint64_t id_;
  base::Signal wedged_;
};

class StreamCallbackTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    store_.Install("demo", "1.0.0", RegisterLine("demo") + "\nexec cat");
    StartRuntime();
    auto id = runtime_->StartPlugin("demo");
    ASSERT_TRUE(id) << id.error().Message();
    id_ = *id;
    inst_ = runtime_->isPluginRunning("demo");
    ASSERT_TRUE(NextEvent());
  }
  core::PluginControllerInterface::PluginStreamFactory Handing(std::uint64_t stream_id) {
    return [stream_id] { return std::make_shared<FakeStreamHandle>(stream_id); };
  }

  std::string id_;
  std::shared_ptr<PluginInstance> inst_;
};

TEST_F(StreamCallbackTest, ADisconnectIsMeasuredFromItsFirstNotice) {
  EXPECT_TRUE(inst_->IsRoutable()) << "an instance counts as connected before its first stream";
  const auto t0 = base::Monotonic().Now();
  runtime_->notifyPluginRPCStreamClosedAt(id_, t0);
  runtime_->notifyPluginRPCStreamClosedAt(id_, t0 + 5s);
  EXPECT_FALSE(inst_->IsRoutable());

  // A registration that fails keeps the disconnect as it was.
  EXPECT_EQ(runtime_->admitPluginRPCStreamAt(
                id_, [] { return nullptr; }, t0 + 10s),
            nullptr);
  EXPECT_FALSE(inst_->rpcStreamActive());

  auto handle = runtime_->admitPluginRPCStreamAt(id_, Handing(42), t0 + 59s);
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

TEST_F(StreamCallbackTest, AdmissionIsRefusedWithoutAFactoryAnInstanceOrAfterCommittedRecovery) {
  EXPECT_EQ(runtime_->AdmitPluginRPCStream(id_, nullptr), nullptr);
  EXPECT_EQ(runtime_->AdmitPluginRPCStream("demo.unknown1", Handing(1)), nullptr);
  runtime_->NotifyPluginRpcStreamClosed(id_);
  // Recovery committed for the disconnect in progress.
  ASSERT_TRUE(inst_->observePersistentDisconnect(base::Monotonic().Now(), 0s));
  EXPECT_EQ(runtime_->AdmitPluginRPCStream(id_, Handing(2)), nullptr);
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
  ASSERT_TRUE(runtime_->AdmitPluginRPCStream(id_, Handing(7)));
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
