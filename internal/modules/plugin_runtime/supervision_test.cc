#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::AwaitRegistration;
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
    store_.Install(c.name, "1.0.0",
                   RegisterLine(c.name) + "\n" + AwaitRegistration() + "\n" + c.ending);
  }
  StartRuntime();
  for (const auto& c : cases) {
    auto id = Internals().StartPlugin(c.name);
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
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

// A helper in the plugin's process group is ended with it; one that left the group is out of
// reach, so only the drain's bound keeps it from holding the release.
TEST_F(ExitWatcherTest, AGrandchildHoldingStandardErrorDelaysTheReleaseOnlyBriefly) {
  const std::string helper_pid = (scratch_.path() / "helper.pid").string();
  store_.Install("parent", "1.0.0",
                 RegisterLine("parent") + "\nsetsid sleep 1000 &\necho $! > " + helper_pid + "\n" +
                     AwaitRegistration() + "\necho 'last words' >&2\nexit 0");
  StartRuntime();
  auto id = Internals().StartPlugin("parent");
  ASSERT_TRUE(id) << id.error().Message();
  auto inst = Internals().table().isPluginRunning("parent");
  ASSERT_TRUE(inst);
  EXPECT_THAT(NextEvents(1), ElementsAre("starting." + *id));

  // The drain of standard error is the one timed wait once the plugin has exited.
  ASSERT_TRUE(clock().WaitForPending(1));
  EXPECT_FALSE(inst->processExited().IsClosed());
  Advance(2s);
  EXPECT_THAT(NextEvents(1), ElementsAre("stopped." + *id + " reason=crash"));
  EXPECT_TRUE(inst->processExited().IsClosed());
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
  std::ifstream pid_file(helper_pid);
  pid_t helper = 0;
  ASSERT_TRUE(pid_file >> helper);
  ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace belmoric::plugin_runtime
