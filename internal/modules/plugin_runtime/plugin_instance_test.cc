/*
 * Checks the state rules a single plugin instance keeps: how it times a lost RPC stream, when it
 * accepts a stream monitor, and which changes take effect once or under a condition. Each test
 * gets a fresh instance from the fixture and drives it directly, without a real process. Stream
 * supervision has to begin before a disconnect is timed or a monitor armed, so those tests call
 * beginStreamSupervision first.
 */
#include "internal/modules/plugin_runtime/plugin_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/base/mono_clock.h"
#include "internal/modules/plugin_runtime/testing/runtime_testing.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;

using testing::StreamOf;

class PluginInstanceTest : public ::testing::Test {
 protected:
  PluginInstance inst_{"demo", "demo.abcdefgh", "1.0", RestartPolicy{"always", 10}};
  // Time is passed in as an argument, so the tests add seconds to this point instead of sleeping.
  const base::MonoClock::time_point t0_ = base::MonoClock::time_point() + 1h;
};

TEST_F(PluginInstanceTest, RecoveryIsCommittedOncePerDisconnectAndRefusesItsReconnect) {
  inst_.beginStreamSupervision();
  ASSERT_TRUE(inst_.noteRpcStreamClosed(t0_));
  EXPECT_FALSE(inst_.observePersistentDisconnect(t0_ + 59s, 60s));
  // With a 60 s limit, 59 s is too early and 61 s commits the recovery. The result is the time
  // since the close, 61 s, and not the limit.
  EXPECT_EQ(inst_.observePersistentDisconnect(t0_ + 61s, 60s), 61s);
  EXPECT_FALSE(inst_.observePersistentDisconnect(t0_ + 90s, 60s)) << "reported once";
  EXPECT_TRUE(inst_.recoveryCommittedForCurrentDisconnect());
  auto refused = inst_.admitRpcStream(StreamOf(7));
  EXPECT_FALSE(refused.handle);
  EXPECT_TRUE(refused.recovery_committed);
  EXPECT_TRUE(inst_.rpcStreamState().closed_at) << "still disconnected";
}

TEST_F(PluginInstanceTest, AMonitorIsArmedOnlyWhileTheSupervisionLasts) {
  auto restored = std::make_shared<base::Signal>();
  auto done = std::make_shared<base::Signal>();
  EXPECT_FALSE(inst_.armStreamMonitor(restored, done)) << "before the supervision begins";
  inst_.beginStreamSupervision();
  auto lifetime = inst_.armStreamMonitor(restored, done);
  ASSERT_TRUE(lifetime);
  EXPECT_EQ(inst_.rpcStreamMonitorDone(), done);
  ASSERT_TRUE(inst_.admitRpcStream(StreamOf(1)).handle);
  EXPECT_TRUE(restored->IsClosed()) << "an admitted stream ends the disconnect's monitor";
  inst_.cancelStreamMonitor();
  EXPECT_TRUE(lifetime->IsDone());
  EXPECT_FALSE(
      inst_.armStreamMonitor(std::make_shared<base::Signal>(), std::make_shared<base::Signal>()))
      << "after a stop has cancelled it";
}

TEST_F(PluginInstanceTest, APlannedStopKeepsTheProcessFromStarting) {
  inst_.beginPlannedStop();
  bool spawned = false;
  // The callback records whether it ran, which separates a start refused beforehand from a spawn
  // that was tried and failed.
  auto refused = inst_.startProcess([&]() -> base::Result<std::shared_ptr<ChildProcess>> {
    spawned = true;
    return base::Fail(base::Error("not reached"));
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Message(), "plugin was stopped before its process started");
  EXPECT_FALSE(spawned);
  EXPECT_FALSE(inst_.StartedProcess());
  EXPECT_TRUE(inst_.draining());
}

TEST_F(PluginInstanceTest, TheRestartPolicyIsReplacedOnlyFromTheExpectedOneAndTheGraceOnce) {
  // The first argument must equal the current policy: "never" does not match "always" with 10, so
  // nothing changes.
  EXPECT_FALSE(inst_.replaceRestartPolicy({"never", 0}, {"error", 5}));
  EXPECT_EQ(inst_.restartPolicy(), (RestartPolicy{"always", 10}));
  EXPECT_TRUE(inst_.replaceRestartPolicy({"always", 10}, {"error", 5}));
  EXPECT_EQ(inst_.restartPolicy(), (RestartPolicy{"error", 5}));
  EXPECT_TRUE(inst_.consumeWorkloadGrace());
  EXPECT_FALSE(inst_.consumeWorkloadGrace());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
