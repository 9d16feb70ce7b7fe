// The RPC stream of real test-plugin children, over their yamux sessions, closed and opened again
// around an injected grace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// Time on the injected clock: it passes only when a test advances it, so a slow machine does not
// use up the grace.
constexpr auto kGrace = 600ms;

class StreamChildrenTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    // With restarts off, a recycled plugin is not launched again, and the table can be checked for
    // being empty at the end.
    config_.Set("agent.plugins.restart_policy", "never\n");
    PluginRuntimeOptions options;
    options.rpc_stream_grace = kGrace;
    StartRuntime(options);
  }

  // Starts "demo" as the test plugin running `script`, and waits for its start event.
  std::string Launch(const std::string& script) {
    store_.Install("demo", "1.0.0", "");
    dir_ = scratch_.path() / "demo" / "1.0.0";
    // The installed run.sh makes way for a link to the test plugin's binary. Without the removal
    // create_symlink would throw, as the path exists.
    std::filesystem::remove(dir_ / "run.sh");
    std::filesystem::create_symlink(TESTPLUGIN_PATH, dir_ / "run.sh");
    // Registration comes first because StartPlugin waits for it; the test's own steps follow.
    std::ofstream(dir_ / "testplugin.script") << "register name=demo\n" << script;
    auto id = Internals().StartPlugin("demo");
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(NextEvent());
    return id ? *id : "";
  }
  // The outcome of the last step `op` of the child's transcript.
  nlohmann::json LastStep(const std::string& op) {
    // A later step with the same `op` replaces an earlier one, so after two rpc-close steps the
    // second is returned. If there is none, the result is a null JSON value.
    std::ifstream in(dir_ / "testplugin.transcript");
    nlohmann::json last;
    for (std::string line; std::getline(in, line);) {
      auto step = nlohmann::json::parse(line);
      if (step["op"] == op) last = step;
    }
    return last;
  }

  std::filesystem::path dir_;
};

TEST_F(StreamChildrenTest, AStreamOpenedAgainWithinTheGraceIsRestored) {
  const std::string done = (scratch_.path() / "done").string();
  // Waiting for this file keeps the child alive after its second rpc-open, so it is still running
  // when the table is checked.
  const std::string id =
      Launch("rpc-open\nrpc-close\nrpc-open\nawait-file path=" + done + " timeout_ms=60000\n");
  ASSERT_TRUE(logs_.WaitFor("plugin connection restored"));
  // Passing the whole grace after the return shows that the monitor armed by the first closure no
  // longer acts.
  Advance(kGrace);
  EXPECT_FALSE(logs_.Has("plugin connection remains unavailable"));
  EXPECT_EQ(Internals().table().runningInstanceIDs(), std::vector<std::string>{id});
  std::ofstream(done).put('x');
}

TEST_F(StreamChildrenTest, PastTheGraceTheProcessIsRecycledAndANewStreamRefused) {
  const std::string warned = (scratch_.path() / "warned").string();
  // Taken before the launch. The clock stands still until the Advance below, so the closure gets
  // the same time and the monitor's deadline is exactly `closed + kGrace`.
  const auto closed = clock().Now();
  Launch("rpc-open\nrpc-close\nawait-file path=" + warned +
         " timeout_ms=60000\nrpc-open\nrpc-close\nexit status=0\n");
  ASSERT_TRUE(clock().WaitForDeadline(closed + kGrace));
  Advance(kGrace);
  ASSERT_TRUE(logs_.WaitFor("plugin connection remains unavailable"));
  // Created only after the warning, so the script's second rpc-open comes when recovery is already
  // committed and must be refused.
  std::ofstream(warned).put('x');

  ASSERT_TRUE(logs_.WaitFor("plugin process exited gracefully after rpc stream closure"));
  // The refused second stream must not lead to a second warning.
  EXPECT_EQ(logs_.Records("plugin connection remains unavailable").size(), 1u);
  EXPECT_EQ(LastStep("rpc-close")["message"], "plugin process recovery already committed");
  EXPECT_FALSE(logs_.Has("plugin process force killed after rpc stream closure"));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
