// Unplanned exits of real test-plugin children, spoken to over yamux on their stdio: how each
// exit is classified and what the restart policy (from the start request or the manifest) makes
// of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Runs the test plugin as a real process and reads the outcome of its exit from the published
// events and the log.
class ExitChildrenTest : public testing::RuntimeTest {
 protected:
  static PluginRuntimeOptions RealSessions() {
    PluginRuntimeOptions options;
    // A fixed draw makes the restart delay the same in every run, which the restart test needs
    // when it waits for a deadline 10 s ahead.
    options.restart_draw = [] { return 0.5; };
    return options;
  }

  // Installs `name` with the test plugin as its entrypoint, running `script`.
  void InstallChild(const std::string& name, const std::string& script) {
    // Install leaves a run.sh behind, which has to go first because create_symlink throws when the
    // path already exists. The script is put beside the link, in the version's own directory.
    store_.Install(name, "1.0.0", "");
    const std::filesystem::path dir = scratch_.path() / name / "1.0.0";
    std::filesystem::remove(dir / "run.sh");
    std::filesystem::create_symlink(TESTPLUGIN_PATH, dir / "run.sh");
    std::ofstream(dir / "testplugin.script") << script;
  }

  // The "exit_code" of the "plugin process exited" record of `id`.
  std::string LoggedExitCode(const std::string& id) {
    // Takes the first record of this instance. "none" means that the record has no exit code and
    // "not logged" that there is no such record, so a failed comparison tells the two apart.
    for (const auto& record : logs_.Records("plugin process exited")) {
      if (module::testing::LogCapture::Attr(record, "plugin_id") == id) {
        return module::testing::LogCapture::Attr(record, "exit_code").value_or("none");
      }
    }
    return "not logged";
  }
};

// Status 10 means idle and stops the plugin under each policy. Status 0 is "normal" only under
// "always"; under the others it stops with the reason "crash". A death by signal is logged with
// exit code -1 and treated like status 3. The misspelt policy behaves as "never" does, apart from
// the warning counted at the end.
TEST_F(ExitChildrenTest, EachExitIsClassifiedAndHandedToTheRestartPolicy) {
  const struct {
    std::string policy;
    std::string ending;
    std::string event;
    std::string reason;
    std::string exit_code;
  } cases[] = {
      {"always", "exit status=0", "restart.scheduled", "normal", "0"},
      {"always", "exit status=10", "stopped", "idle", "10"},
      {"always", "exit status=3", "restart.scheduled", "crash", "3"},
      {"always", "die signal=11", "restart.scheduled", "crash", "-1"},
      {"error", "exit status=0", "stopped", "crash", "0"},
      {"error", "exit status=10", "stopped", "idle", "10"},
      {"error", "exit status=3", "restart.scheduled", "crash", "3"},
      {"error", "die signal=11", "restart.scheduled", "crash", "-1"},
      {"never", "exit status=0", "stopped", "crash", "0"},
      {"never", "exit status=10", "stopped", "idle", "10"},
      {"never", "exit status=3", "stopped", "crash", "3"},
      {"never", "die signal=11", "stopped", "crash", "-1"},
      {"alwyas", "exit status=0", "stopped", "crash", "0"},
      {"alwyas", "exit status=10", "stopped", "idle", "10"},
      {"alwyas", "exit status=3", "stopped", "crash", "3"},
      {"alwyas", "die signal=11", "stopped", "crash", "-1"},
  };
  StartRuntime(RealSessions());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + ", " + c.ending);
    // A new name for each case keeps its events, log records and table entry apart from those of
    // the cases before it.
    const std::string name = "child" + std::to_string(n++);
    // The pause lets the registration finish before the process ends.
    InstallChild(name, "register name=" + name + "\nsleep ms=300\n" + c.ending + "\n");
    auto id = Internals().StartPlugin(name, c.policy, 0);
    ASSERT_TRUE(id) << id.error().Message();
    // Two events per case, the start and the outcome, are taken off the queue here, so the next
    // case begins with its own "starting" event.
    EXPECT_THAT(NextEvents(2),
                ElementsAre("starting." + *id, c.event + "." + *id + " reason=" + c.reason));
    EXPECT_EQ(LoggedExitCode(*id), c.exit_code);
    // This holds for a scheduled restart too: it waits for the test clock, which is not advanced
    // here, so no second run has begun.
    EXPECT_EQ(Internals().table().isPluginRunning(name), nullptr);
  }
  // The idle exit is settled before the policy is read: only three misspelt ones are warned of.
  EXPECT_EQ(logs_.Records("plugin restart skipped").size(), 3u);
}

// The manifest's policy counts only where the start request left the module default.
TEST_F(ExitChildrenTest, TheManifestPolicyGovernsOnlyAStartThatNamedNone) {
  // The first two requests differ from the default and win: "error" with 20 s stays in force
  // against a manifest that says "never". The last two equal the default, "always" with 10 s, so
  // both the policy and the 40 s delay come from the manifest, and the same exit status 3 then
  // stops one plugin and restarts the other.
  const struct {
    std::string request;
    std::int64_t request_delay;
    std::string manifest;
    std::string event;
    std::string reason;
    std::string policy;
    std::int64_t delay;
  } cases[] = {
      // The module default is "always" with 10 s; every manifest asks for 40 s.
      {"never", 0, "always", "stopped", "crash", "never", 0},
      {"error", 20, "never", "restart.scheduled", "crash", "error", 20},
      {"always", 10, "never", "stopped", "crash", "never", 40},
      {"always", 10, "error", "restart.scheduled", "crash", "error", 40},
  };
  StartRuntime(RealSessions());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " against " + c.manifest);
    const std::string name = "manifest" + std::to_string(n++);
    InstallChild(name, "register name=" + name + " policy=" + c.manifest +
                           " restart_delay=40\nsleep ms=300\nexit status=3\n");
    auto id = Internals().StartPlugin(name, c.request, c.request_delay);
    ASSERT_TRUE(id) << id.error().Message();
    // The child sleeps for 300 ms after it registers, which leaves time to find the instance in
    // the table and read its policy before the exit removes it. The shared pointer keeps the
    // instance alive for the checks below.
    auto inst = Internals().table().isPluginRunning(name);
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->restartPolicy().Policy, c.policy);
    EXPECT_EQ(inst->restartPolicy().RestartDelaySeconds, c.delay);
    EXPECT_THAT(NextEvents(2),
                ElementsAre("starting." + *id, c.event + "." + *id + " reason=" + c.reason));
  }
}

// The first run dies by a signal, and the script is replaced before the clock moves, so that the
// second run reads the new one and does not crash again. The policy "error" was given only to the
// first start; finding it on the new instance shows that the restart carried it over.
TEST_F(ExitChildrenTest, ARestartedChildRunsAgainUnderTheOldPolicy) {
  InstallChild("phoenix", "register name=phoenix\nsleep ms=300\ndie signal=11\n");
  StartRuntime(RealSessions());
  auto first = Internals().StartPlugin("phoenix", "error", 0);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_THAT(NextEvents(2),
              ElementsAre("starting." + *first, "restart.scheduled." + *first + " reason=crash"));
  // The second run stays up.
  std::ofstream(scratch_.path() / "phoenix" / "1.0.0" / "testplugin.script")
      << "register name=phoenix\n";
  // The restart timer has to be set before the clock is advanced. Advancing earlier would move the
  // time on without firing it, and the restart would then be due 10 s later than the test allows
  // for.
  ASSERT_TRUE(clock().WaitForDeadline(base::Monotonic().Now() + 10s));
  Advance(10s);
  auto starting = NextEvent();
  ASSERT_TRUE(starting);
  auto restarted = NextEvent();
  ASSERT_TRUE(restarted);
  auto inst = Internals().table().isPluginRunning("phoenix");
  ASSERT_TRUE(inst);
  EXPECT_EQ(starting->topic, "starting." + inst->InstanceID);
  EXPECT_EQ(restarted->topic, "restarted." + inst->InstanceID);
  // The restarted plugin has an instance ID of its own, and this entry is what ties it to the run
  // it replaces.
  EXPECT_EQ(restarted->metadata["previous_instance"], *first);
  EXPECT_EQ(inst->restartPolicy().Policy, "error");
  EXPECT_FALSE(inst->IsProcessExited());
  EXPECT_EQ(Internals().table().spawnedChildCount(), 1u) << "the reaped first run is not kept";
}

}  // namespace
}  // namespace belmoric::plugin_runtime
