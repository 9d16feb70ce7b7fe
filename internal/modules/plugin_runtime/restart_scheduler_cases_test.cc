// The restart policy at its edges: which of request and manifest wins, what follows the
// "monitoring" plugin through a crash and its restart, and a late oversized-message report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/logging/log_interceptor.h"
#include "internal/logging/testing/test_support.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::AwaitRegistration;
using ::testing::ElementsAre;
using testing::RegisterLine;
using testing::RuntimeTest;

class ManifestPolicyTest : public RuntimeTest {};

TEST_F(ManifestPolicyTest, AManifestPolicyReplacesOnlyTheModuleDefaults) {
  config_.Set("agent.plugins.restart_policy", "always\n");
  config_.Set("agent.plugins.restart_delay_seconds", "10\n");
  store_.Install("demo", "1.0.0", RegisterLine("demo") + "\nexec cat");
  const struct {
    std::string request;
    std::int64_t request_delay;
    std::optional<std::pair<std::string, int>> manifest;
    RestartPolicy want;
  } cases[] = {
      {"never", 0, std::pair{"always", 30}, {"never", 0}},
      {"always", 25, std::pair{"never", 30}, {"always", 25}},
      {"always", 10, std::pair{"never", 30}, {"never", 30}},
      // Empty fields of the manifest fall back to the defaults.
      {"always", 10, std::pair{"", 0}, {"always", 10}},
      {"always", 10, std::pair{"error", -5}, {"error", 10}},
      {"always", 10, std::nullopt, {"always", 10}},
  };
  StartRuntime();
  for (const auto& c : cases) {
    auto id = Internals().StartPlugin("demo", c.request, c.request_delay);
    ASSERT_TRUE(id) << id.error().Message();
    ::plugin::v1::RestartPolicy policy;
    if (c.manifest) {
      policy.set_policy(c.manifest->first);
      policy.set_restart_delay_seconds(c.manifest->second);
    }
    EXPECT_TRUE(runtime_->UpdateRestartPolicyFromManifest(*id, c.manifest ? &policy : nullptr));
    auto inst = Internals().table().isPluginRunning("demo");
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->restartPolicy().Policy, c.want.Policy) << c.request << " " << c.request_delay;
    EXPECT_EQ(inst->restartPolicy().RestartDelaySeconds, c.want.RestartDelaySeconds)
        << c.request << " " << c.request_delay;
    EXPECT_TRUE(Internals().stopper().stopPluginDetailed(*id, "shutdown"));
  }
  ::plugin::v1::RestartPolicy policy;
  auto unknown = runtime_->UpdateRestartPolicyFromManifest("demo.gone", &policy);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "plugin demo.gone not found");
}

// Forwarding as the agent's root interceptor sees it: a record that finds forwarding on is sent
// at once (here to no collector) and not kept; each switch from on to off is logged.
class MonitoringForwardingTest : public RuntimeTest {
 protected:
  MonitoringForwardingTest() { logging::SetGlobalInterceptor(interceptor_); }
  ~MonitoringForwardingTest() override {
    if (runtime_) (void)runtime_->Stop();
    runtime_.reset();
    logging::SetGlobalInterceptor(nullptr);
  }

  static constexpr std::string_view kSwitchedOff =
      "log forwarding disabled, resuming log buffering";

  bool Forwarding() {
    const std::string probe = "probe " + std::to_string(++probes_);
    EXPECT_TRUE(interceptor_->Handle(logging::testing::MakeRecord(logging::kLevelInfo, probe)));
    for (const auto& entry : interceptor_->BufferedEntries()) {
      if (entry.Message == probe) return false;
    }
    return true;
  }

  std::shared_ptr<const logging::LogInterceptor> interceptor_ =
      std::make_shared<const logging::LogInterceptor>(
          std::make_shared<logging::testing::RecordingHandler>(),
          std::make_shared<logging::LogForwarderSlot>(), true,
          logging::LogInterceptor::Options{.batch_pause = 0s});
  int probes_ = 0;
};

TEST_F(MonitoringForwardingTest, ForwardingFollowsTheMonitoringPluginThroughACrashAndRestart) {
  // The first run crashes; every later one stays up.
  const std::string marker = (scratch_.path() / "crashed-once").string();
  store_.Install("monitoring", "1.0.0",
                 RegisterLine("monitoring") + "\nif [ -e " + marker + " ]; then exec cat; fi\n" +
                     "touch " + marker + "\n" + AwaitRegistration() + "\nexit 3");
  PluginRuntimeOptions options = Options();
  options.restart_draw = [] { return 0.5; };
  StartRuntime(options);
  EXPECT_FALSE(Forwarding());

  const auto scheduled_at = base::Monotonic().Now();
  auto first = Internals().StartPlugin("monitoring");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(Forwarding()) << "on at its registration";
  ASSERT_THAT(NextEvents(2),
              ElementsAre("starting." + *first, "restart.scheduled." + *first + " reason=crash"));
  // The restart task arms its delay only once the crashed instance has been let go.
  ASSERT_TRUE(clock().WaitForDeadline(scheduled_at + 10s));
  EXPECT_EQ(logs_.Records(kSwitchedOff).size(), 1u)
      << "off while the crashed instance awaits its restart";

  Advance(10s);
  ASSERT_TRUE(NextEvent());
  auto restarted = NextEvent();
  ASSERT_TRUE(restarted);
  auto second = Internals().table().isPluginRunning("monitoring");
  ASSERT_TRUE(second);
  EXPECT_EQ(restarted->topic, "restarted." + second->InstanceID);
  EXPECT_TRUE(Forwarding()) << "on again when the new instance registers";

  EXPECT_TRUE(Internals().stopper().stopPluginDetailed(second->InstanceID, "shutdown"));
  EXPECT_EQ(logs_.Records(kSwitchedOff).size(), 2u) << "off at its stop";
}

class LateOversizedReportTest : public RuntimeTest {};

// A grandchild holding standard error keeps the release waiting after the plugin has exited:
// a report arriving then comes from a connection that died with the process.
TEST_F(LateOversizedReportTest, AnOversizedMessageReportedAfterTheExitPublishesNothing) {
  config_.Set("agent.plugins.restart_policy", "always\n");
  store_.Install("big", "1.0.0",
                 RegisterLine("big") + "\nsleep 1000 &\n" + AwaitRegistration() + "\nexit 3");
  PluginRuntimeOptions options = Options();
  options.restart_draw = [] { return 0.5; };
  StartRuntime(options);
  auto id = Internals().StartPlugin("big");
  ASSERT_TRUE(id) << id.error().Message();
  auto inst = Internals().table().isPluginRunning("big");
  ASSERT_TRUE(inst);
  const pid_t group = inst->StartedProcess()->pid();
  EXPECT_THAT(NextEvents(1), ElementsAre("starting." + *id));

  // The drain of standard error is the one timed wait once the plugin has exited.
  ASSERT_TRUE(clock().WaitForPending(1));
  runtime_->NotifyPluginOversizedMessage(*id, 5000000, 4194304);
  EXPECT_FALSE(inst->oversizedStreamReset());
  EXPECT_TRUE(logs_.Has(
      "oversized plugin message observed after process exit; keeping crash classification"));
  EXPECT_FALSE(logs_.Has("oversized plugin message"));

  Advance(2s);
  auto scheduled = NextEvent();
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->topic, "restart.scheduled." + *id);
  EXPECT_EQ(scheduled->metadata["reason"], "crash");
  EXPECT_EQ(Internals().restarts().restartBackoffExp("big"), 1) << "a crash raises the back-off";

  // Once released, the instance is unknown to a report.
  runtime_->NotifyPluginOversizedMessage(*id, 5000000, 4194304);
  EXPECT_TRUE(NoMoreEvents());
  ::kill(-group, SIGKILL);
}

}  // namespace
}  // namespace belmoric::plugin_runtime
