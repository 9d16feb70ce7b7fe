// The restarts of crashed plugins through the real program: a stop of a plugin whose restart is
// pending is final, and a plugin that ran long enough starts its back-off over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Scheduled(const std::string& name) {
  return "[INFO] scheduling restart plugin=" + name + " ";
}

// A plugin that registers, says it is ready, and exits with status 3 once `go` exists.
std::string CrashesOn(const std::string& name, const std::string& go, int restart_delay) {
  return "register name=" + name + " restart_delay=" + std::to_string(restart_delay) +
         "\nready\nawait-file path=" + go + "\nexit status=3\n";
}

// The ordered stop of a plugin that has crashed and waits out its restart delay: the stop
// cancels the restart, and the plugin stays stopped once the delay has passed. Another plugin's
// restart, scheduled after the stop with a longer delay, shows that the delay has passed.
TEST(RestartAgentTest, AnOrderedStopCancelsAPendingRestart) {
  const struct {
    std::string mode;
    std::string metadata;
    std::string done;
  } cases[] = {
      {"sequential", "", "[INFO] plugins stopped in reverse order"},
      {"suspend", " meta.suspend=true", "[INFO] no plugins to stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PluginAgent agent;
    const std::string xgo = agent.dir().File("xgo");
    const std::string zgo = agent.dir().File("zgo");
    const std::string stop = agent.dir().File("stop");
    // Long enough for the stop to come first on a loaded machine. The delays are drawn within
    // a tenth of these and cut to whole seconds: z's is always the longer.
    agent.InstallTestPlugin("x", CrashesOn("x", xgo, 10));
    agent.InstallTestPlugin("z", CrashesOn("z", zgo, 14));
    agent.InstallTestPlugin("ctl", RegisterAndReady("ctl") + "rpc-open\nawait-file path=" + stop +
                                       "\nrpc-request exchange=plugin.v1.control "
                                       R"(method=stop_all_ordered payload={"except":["ctl","z"]})" +
                                       c.metadata + " timeout_ms=60000\n");
    agent.Configure({"ctl", "x", "z"});
    AgentProcess run = agent.Serve();
    for (const char* name : {"ctl", "x", "z"})
      ASSERT_TRUE(run.WaitForErr(Registered(name), kStartUp)) << run.Err();

    std::ofstream(xgo).put('x');
    ASSERT_TRUE(run.WaitForErr(Scheduled("x"), kStartUp)) << run.Err();
    std::ofstream(stop).put('x');
    ASSERT_TRUE(run.WaitForErr(c.done, kStartUp)) << run.Err();
    std::ofstream(zgo).put('x');
    ASSERT_TRUE(run.WaitForErr("[INFO] restarted plugin plugin=z ", kStartUp)) << run.Err();

    const std::string& log = run.Err();
    const std::size_t cancelled =
        FindRecord(log, {"[INFO] pending restart cancelled plugin=x ", "reason=stopped"});
    EXPECT_NE(cancelled, std::string::npos) << log;
    EXPECT_LT(cancelled, FindRecord(log, {c.done})) << log;
    EXPECT_THAT(log, Not(HasSubstr("[INFO] restarting plugin plugin=x"))) << log;
    StopsCleanlyOnSigterm(run);
  }
}

// A plugin that crashed twice in quick succession and then ran for longer than the back-off
// reset is restarted after its base delay again, not after four times it.
TEST(RestartAgentTest, ALongRunStartsTheBackoffOver) {
  PluginAgent agent;
  // The first two runs exit at once, every later one after 4 s: each run counts itself before
  // the test plugin starts, so that the switch waits for nothing the test does.
  const std::string runs = agent.dir().File("runs");
  const std::string quick = agent.dir().File("quick");
  agent.InstallWrappedTestPlugin(
      "flaky",
      "#!/bin/bash\necho run >> " + runs + "\nif [ \"$(wc -l < " + runs +
          ")\" -le 2 ]; then touch " + quick + "; else rm -f " + quick + "; fi\nexec -a \"$0\" " +
          PluginAgent::TestPluginPath() + "\n",
      RegisterAndReady("flaky") + "await-file path=" + quick + " timeout_ms=4000\nexit status=3\n");
  agent.Configure({"flaky"},
                  "agent.plugins.restart_delay_seconds = 1\n"
                  "agent.plugins.restart_backoff_reset_seconds = 3\n");
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErrCount(Scheduled("flaky"), 3, kStartUp)) << run.Err();

  const std::string& log = run.Err();
  std::size_t at = 0;
  std::vector<std::string> exponents;
  for (int i = 0; i < 3; ++i) {
    at = log.find(Scheduled("flaky"), at);
    const std::size_t line_end = log.find('\n', at);
    const std::string line = log.substr(at, line_end - at);
    const std::size_t exp = line.find("backoff_exp=");
    ASSERT_NE(exp, std::string::npos) << line;
    exponents.push_back(line.substr(exp, line.find(' ', exp) - exp));
    at = line_end;
  }
  EXPECT_THAT(exponents, ::testing::ElementsAre("backoff_exp=0", "backoff_exp=1", "backoff_exp=0"))
      << log;
  StopsCleanlyOnSigterm(run);
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
