/*
 * Checks the text of published health snapshots from the receiving side. The fixture subscribes to
 * the health exchange, installs plugins with manifests written for each test, and compares the
 * JSON, with a fixed wall clock so that whole records can be matched. NextSnapshot takes the next
 * queued frame and so proves that a change caused a publication, while Current asks for a snapshot
 * itself and empties the queue. Tests that mix the two depend on that: after Current, the next
 * frame belongs to the next change.
 */
#include "internal/modules/plugin_runtime/health_publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "internal/base/testing/manual_wall_clock.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::RegisterLine;

// The wall clock of every snapshot: 1700000000 in the records.
constexpr std::time_t kPublishedAt = 1700000000;

class HealthSnapshotTest : public testing::RuntimeTest {
 protected:
  HealthSnapshotTest() {
    // Subscribes before a runtime is started, so that the first snapshot is not missed.
    auto snapshots = bus_->Subscribe(std::string(core::kAgentHealthExchange), {""});
    if (snapshots) snapshots_ = *snapshots;
  }

  static PluginRuntimeOptions HealthOptions() {
    PluginRuntimeOptions options = Options();
    // The options keep only a pointer to this clock, so it is static and outlives the runtimes
    // that use it.
    static const base::testing::ManualWallClock wall(
        std::chrono::system_clock::from_time_t(kPublishedAt));
    options.wall_clock = &wall;
    return options;
  }

  // A version whose manifest says what `manifest` holds after the fields every manifest has.
  void Install(const std::string& name, const std::string& version, const std::string& manifest,
               const std::string& platform = "linux_amd64") {
    // The script registers and then runs cat, which keeps the plugin alive. Opening the manifest
    // for writing truncates it, so its content is just what is written below.
    store_.Install(name, version, RegisterLine(name) + "\nexec cat");
    std::ofstream(scratch_.path() / name / version / "manifest.yaml")
        << "plugin_name: " << name << "\nplugin_version: " << version << "\nplatform: " << platform
        << "\nentrypoint: run.sh\n"
        << manifest;
  }
  void InstallActive(const std::string& name, const std::string& version,
                     const std::string& manifest) {
    Install(name, version, manifest);
    store_.WritePointer(name, "active.version", version);
  }

  // The payload of the next snapshot; its frame must carry the runtime's topic and source.
  std::string NextSnapshot() {
    // A timeout gives "none", which matches no expected snapshot and so fails the comparison in
    // the calling test.
    auto frame = module::testing::NextFrame(*snapshots_, 10s);
    if (!frame) return "none";
    EXPECT_EQ(frame->topic, kHealthSnapshotTopic);
    EXPECT_EQ(frame->envelope.source(), kModuleName);
    return frame->envelope.payload();
  }
  // The snapshot of the present state: the last one queued after a publication asked for now.
  std::string Current() {
    // Publishes first and then drains the queue, so snapshots left from earlier changes are thrown
    // away and the newest one is returned.
    Internals().health().publishHealthSnapshot();
    std::string last = "none";
    for (auto message = snapshots_->TryRecv(); message; message = snapshots_->TryRecv()) {
      if (auto frame = bus::v1::ParseFrame(*message)) last = frame->envelope.payload();
    }
    return last;
  }

  // The snapshot without its generation.
  static std::string Body(const std::string& snapshot) {
    // Cuts at the key after the generation, since the number depends on how many changes were
    // published before. On a text without that key, such as "none", find gives npos and substr
    // throws.
    return snapshot.substr(snapshot.find(",\"observed_at_unix\""));
  }

  bus::socket::SocketPtr snapshots_;
};

TEST_F(HealthSnapshotTest, NothingIsPublishedBeforeStartAndTheFirstSnapshotIsGenerationOne) {
  // This module has not been started and has no bus, so the publication returns before it counts a
  // generation. That is why the first snapshot after Start carries 1 and not 2.
  auto early = NewPluginRuntimeModule(HealthOptions());
  testing::RuntimeInternals(*early).health().publishHealthSnapshot();
  EXPECT_TRUE(module::testing::NothingQueued(*snapshots_));
  // From here on the module takes the place of the fixture's runtime, which the helper Current
  // works on.
  runtime_ = early;
  ASSERT_TRUE(runtime_->Start(base::Context::Background(), runtime_->Name(), bus_,
                              std::make_shared<module::testing::FakeAgentConfig>(settings_), rpc_));
  EXPECT_EQ(NextSnapshot(), R"({"generation":1,"observed_at_unix":1700000000,"plugins":[]})");
  EXPECT_EQ(Current(), R"({"generation":2,"observed_at_unix":1700000000,"plugins":[]})");
}

TEST_F(HealthSnapshotTest, ASnapshotFollowsEveryFiveMinutes) {
  PluginRuntimeOptions options = HealthOptions();
  options.health_publish_interval = kHealthPublishInterval;
  StartRuntime(options);
  for (const char* generation : {"1", "2", "3"}) {
    EXPECT_THAT(NextSnapshot(),
                ::testing::StartsWith(std::string(R"({"generation":)") + generation + ","));
    // The publisher sets its timer only after it has published, so the test waits for the timer
    // before it moves the clock. Otherwise the advance could come first and the next snapshot
    // would not be due.
    ASSERT_TRUE(clock().WaitForPending(1));
    EXPECT_EQ(clock().NextDeadline(), base::Monotonic().Now() + kHealthPublishInterval);
    Advance(kHealthPublishInterval);
  }
  // Three advances in the loop follow generations 1 to 3, and the last of them brings the fourth.
  EXPECT_EQ(NextSnapshot(), R"({"generation":4,"observed_at_unix":1700000000,"plugins":[]})");
}

TEST_F(HealthSnapshotTest, ListsRunningAndTrustedInstalledVersions) {
  InstallActive("alpha", "1.0", "start_mode: autostart\nprovides: [storage, kv]\nrequires: []\n");
  // Running 1.0 while the active pointer has moved on to 2.0: listed twice.
  Install("beta", "1.0", "start_mode: on-demand\nprovides: [old]\nrequires: []\n");
  InstallActive("beta", "2.0", "start_mode: on-demand\nprovides: [new]\nrequires: [kv]\n");
  // Untrusted manifests: none of these is listed as installed, nor shows metadata when running.
  Install("gamma", "1.0", "start_mode: autostart\nprovides: [g]\nrequires: []\n", "linux_arm64");
  // The pointer is written by hand because InstallActive has no parameter for the platform, which
  // is what disqualifies gamma.
  store_.WritePointer("gamma", "active.version", "1.0");
  InstallActive("delta", "1.0", "start_mode: autostart\nprovides: [d]\nrequires: []\n");
  // Replaces the manifest with one that names version 1.1 in the directory of 1.0.
  std::ofstream(scratch_.path() / "delta" / "1.0" / "manifest.yaml")
      << "plugin_name: delta\nplugin_version: 1.1\nplatform: linux_amd64\nentrypoint: run.sh\n"
         "start_mode: autostart\nprovides: [d]\nrequires: []\n";
  // Nine capabilities are more than a snapshot accepts, so the metadata is refused as a whole and
  // not cut short.
  InstallActive("eps", "1.0",
                "start_mode: autostart\nprovides: [c1, c2, c3, c4, c5, c6, c7, c8, c9]\n"
                "requires: []\n");
  // The manifest has no `provides` at all, which is not the same as an empty list and keeps zeta
  // out.
  InstallActive("zeta", "1.0", "start_mode: autostart\nrequires: []\n");
  // Without an active pointer omicron is not listed as installed, so its metadata has to be looked
  // up when it is found running.
  Install("omicron", "1.0", "start_mode: autostart\nprovides: [o]\nrequires: []\n");
  StartRuntime(HealthOptions());

  ASSERT_TRUE(Internals().StartVersion("beta", "1.0", false, {}));
  ASSERT_TRUE(Internals().StartVersion("eps", "1.0", false, {}));
  ASSERT_TRUE(Internals().StartVersion("omicron", "1.0", false, {}));
  EXPECT_EQ(Body(Current()),
            R"(,"observed_at_unix":1700000000,"plugins":[)"
            R"({"name":"alpha","version":"1.0","state":"installed","rpc_healthy":false,)"
            R"("start_mode":"autostart","provides":["kv","storage"]},)"
            R"({"name":"beta","version":"1.0","state":"running","rpc_healthy":true,)"
            R"("start_mode":"on-demand","provides":["old"]},)"
            R"({"name":"beta","version":"2.0","state":"installed","rpc_healthy":false,)"
            R"("start_mode":"on-demand","provides":["new"]},)"
            R"({"name":"eps","version":"1.0","state":"running","rpc_healthy":true},)"
            R"({"name":"omicron","version":"1.0","state":"running","rpc_healthy":true,)"
            R"("start_mode":"autostart","provides":["o"]}]})");
}

TEST_F(HealthSnapshotTest, ShowsDrainingOversizedAndDeferredUpgradesOfRunningInstances) {
  Install("beta", "1.0", "start_mode: on-demand\nprovides: [b]\nrequires: []\n");
  StartRuntime(HealthOptions());
  auto id = Internals().StartVersion("beta", "1.0", false, {});
  ASSERT_TRUE(id);
  // Current also empties the queue of the snapshots that the start caused, so the next frame read
  // is the one for the deferred upgrade.
  ASSERT_THAT(Current(), ::testing::HasSubstr(R"("state":"running")"));

  auto reply = bus_->Request(std::string(core::kPluginControlExchange), "set_pending_upgrade",
                             "plugin_manager", {},
                             R"({"plugin":"beta","target_version":"2.0","reason":"upgrade",)"
                             R"("deadline_unix":0,"deferral_id":"d-1","blocking_plugin":"x"})",
                             30s);
  ASSERT_TRUE(reply.ok());
  // The request has "deadline_unix":0, and the expected record lacks that key because a zero
  // deadline is not written.
  const std::string deferred =
      R"("pending_deferred":{"plugin":"beta","target_version":"2.0","reason":"upgrade",)"
      R"("deferral_id":"d-1","blocking_plugin":"x"})";
  EXPECT_EQ(Body(NextSnapshot()),
            R"(,"observed_at_unix":1700000000,"plugins":[)"
            R"({"name":"beta","version":"1.0","state":"running","rpc_healthy":true,)"
            R"("start_mode":"on-demand","provides":["b"],)" +
                deferred + "}]}");

  // Reports a message of 5 MiB against a limit of 4 MiB. The snapshot shows only the flag, not the
  // sizes.
  runtime_->NotifyPluginOversizedMessage(*id, 5 << 20, 4 << 20);
  EXPECT_THAT(NextSnapshot(), ::testing::HasSubstr(deferred + R"(,"oversized_message":true})"));
  // Draining changes the state alone: the stream is still up, so rpc_healthy stays true.
  runtime_->NotifyPluginDraining(*id, "maintenance");
  EXPECT_THAT(NextSnapshot(), ::testing::HasSubstr(R"("state":"draining","rpc_healthy":true,)"));

  // The payload here is the bare plugin name and not a JSON record.
  ASSERT_TRUE(bus_->Request(std::string(core::kPluginControlExchange), "clear_pending_upgrade",
                            "plugin_manager", {}, "beta", 30s)
                  .ok());
  EXPECT_THAT(NextSnapshot(), ::testing::Not(::testing::HasSubstr("pending_deferred")));
}

// An entry without metadata, such as
// {"name":"plugin-0","version":"1.0","state":"installed","rpc_healthy":false}, takes 75 bytes, so
// 120 of them need at least 9000 and exceed the budget of 7168. Removing the metadata of all 120
// is therefore not enough, and the snapshot goes out with an empty plugin list.
TEST_F(HealthSnapshotTest, AStoreTooLargeForTheBudgetIsPublishedWithoutPluginsAndReported) {
  for (int n = 0; n < 120; ++n) {
    InstallActive("plugin-" + std::to_string(n), "1.0",
                  "start_mode: autostart\nprovides: [x]\nrequires: []\n");
  }
  StartRuntime(HealthOptions());
  EXPECT_EQ(NextSnapshot(), R"({"generation":1,"observed_at_unix":1700000000,"plugins":[]})");
  ASSERT_TRUE(logs_.WaitFor("runtime health snapshot exceeded aggregate metadata budget"));
  const auto warn = logs_.Records("runtime health snapshot exceeded aggregate metadata budget");
  ASSERT_EQ(warn.size(), 1u);
  // Both steps are reported: the 120 entries that lost their metadata and the final fall back to
  // no plugins.
  EXPECT_EQ(logs_.Attr(warn[0], "metadata_entries_degraded"), "120");
  EXPECT_EQ(logs_.Attr(warn[0], "plugins_fail_closed"), "true");
  EXPECT_EQ(logs_.Attr(warn[0], "budget_bytes"), "7168");
}

}  // namespace
}  // namespace belmoric::plugin_runtime
