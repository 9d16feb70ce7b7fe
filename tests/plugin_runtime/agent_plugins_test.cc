// The plugin runtime inside the real program: plugins from a temporary plugin store, started at
// autostart over their stdio sessions, observed through the agent's log and what the test plugin
// writes beside its executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<nlohmann::json> Transcript(const std::string& version_dir) {
  std::ifstream in(version_dir + "/testplugin.transcript");
  std::vector<nlohmann::json> steps;
  for (std::string line; std::getline(in, line);)
    steps.push_back(nlohmann::json::parse(line));
  return steps;
}

TEST(AgentPluginsTest, APluginStartsWithOneArgumentItsOwnGroupAFreshPasswordAndOnlyItsStdio) {
  PluginAgent agent;
  agent.InstallTestPlugin("probe", "report path=report.json\n" + RegisterAndReady("probe"));
  agent.Configure({"probe"});
  // An agent that was itself given a password must not pass it on.
  ASSERT_EQ(::setenv("BELMORIC_AGENT_OTP", "inherited-password", 1), 0);
  AgentProcess run = agent.Serve();
  ::unsetenv("BELMORIC_AGENT_OTP");
  ASSERT_TRUE(run.WaitForErr(Registered("probe"), kStartUp)) << run.Err();

  std::ifstream file(agent.VersionDir("probe") + "/report.json");
  const nlohmann::json report = nlohmann::json::parse(file);
  EXPECT_EQ(report["argv"].size(), 1u);
  EXPECT_EQ(report["pgid"], report["pid"]);
  EXPECT_EQ(report["cwd"], agent.dir().path().string());
  const std::string otp = report["environment"].value("BELMORIC_AGENT_OTP", "");
  EXPECT_EQ(otp.size(), 32u) << otp;
  std::size_t otp_entries = 0;
  for (const auto& [key, value] : report["environment"].items())
    otp_entries += key.find("BELMORIC_AGENT_OTP") != std::string::npos ? 1 : 0;
  EXPECT_EQ(otp_entries, 1u);
  EXPECT_THAT(report["blocked_signals"], IsEmpty());
  EXPECT_FALSE(report["dispositions"].contains(std::to_string(SIGPIPE)))
      << "the agent ignores SIGPIPE, its plugins must not: " << report["dispositions"];
  EXPECT_EQ(report["open_fds"], nlohmann::json::array({0, 1, 2}));

  StopsCleanlyOnSigterm(run);
}

TEST(AgentPluginsTest, SettingsTooLongForTheClockWaitAsLongAsItCanInsteadOfWrapping) {
  PluginAgent agent;
  agent.InstallTestPlugin("patient", RegisterAndReady("patient"));
  agent.Configure({"patient"},
                  "agent.plugin_start_timeout_seconds = 10000000000\n"
                  "agent.heartbeat_interval_seconds = 10000000000\n");
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("patient"), kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr("starting heartbeat publisher on", kStartUp)) << run.Err();
  const std::string& log = run.Err();
  EXPECT_NE(FindRecord(log, {"starting heartbeat publisher on", "every=2562047h47m16.854775807s"}),
            std::string::npos)
      << log;
  EXPECT_EQ(FindRecord(log, {"timeout waiting for plugin to register"}), std::string::npos);
  StopsCleanlyOnSigterm(run);
}

std::string SequenceStoppedAt(const std::string& name) {
  return "[INFO] autostart: stopping sequence due to failure failed_plugin=" + name;
}

// The ordered start ends at the first plugin that fails, so each failure gets an agent of its own.
TEST(AgentPluginsTest, EveryKindOfFailedLaunchIsLoggedAndEndsTheOrderedStart) {
  struct Row {
    std::string plugin;
    std::function<void(PluginAgent&)> install;
    std::vector<std::string> record;
  };
  const std::vector<Row> rows = {
      {"missing",
       [](PluginAgent& a) { a.InstallEntrypoint("missing", "", 0); },
       // The path is a hidden attribute; the start's failure names the plugin, and, with no
       // version to fall back to, stays the cause.
       {"[ERROR] failed to start plugin plugin=missing error=plugin executable not found"}},
      {"noexec",
       [](PluginAgent& a) { a.InstallEntrypoint("noexec", "#!/bin/sh\nexit 0\n", 0644); },
       {"[ERROR] failed to start plugin process plugin=noexec error=fork/exec ", "/noexec/",
        "/plugin: permission denied"}},
      // Still asleep long after its time to register has passed.
      {"silent",
       [](PluginAgent& a) {
         a.InstallTestPlugin("silent", "sleep ms=60000\n" + RegisterAndReady("silent"));
       },
       {"[ERROR] timeout waiting for plugin to register plugin_id=silent."}},
      {"wrongotp",
       [](PluginAgent& a) {
         a.InstallTestPlugin("wrongotp", "register otp=not-the-password name=wrongotp\n");
       },
       {"[ERROR] plugin registration failed plugin_id=wrongotp.", "OTP"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plugin);
    PluginAgent agent;
    row.install(agent);
    // Later in the order by name: never started once the first has failed.
    agent.InstallTestPlugin("zlater", RegisterAndReady("zlater"));
    // Short enough to end the silent plugin's wait soon, long enough for a slow machine to
    // start the others and hear their registration.
    agent.Configure({row.plugin, "zlater"}, "agent.plugin_start_timeout_seconds = 5\n");
    AgentProcess run = agent.Serve();
    ASSERT_TRUE(run.WaitForErr(SequenceStoppedAt(row.plugin), kStartUp)) << run.Err();
    const std::string& log = run.Err();
    EXPECT_NE(FindRecord(log, row.record), std::string::npos) << log;
    EXPECT_NE(FindRecord(log, {"[ERROR] failed to start plugin plugin=" + row.plugin + " "}),
              std::string::npos);
    EXPECT_THAT(log, Not(HasSubstr("starting plugin plugin=zlater")));
    StopsCleanlyOnSigterm(run);
  }
}

TEST(AgentPluginsTest, APluginThatDiesBeforeRegisteringFailsItsLaunchAtOnce) {
  PluginAgent agent;
  agent.InstallTestPlugin("dies", "exit status=3\n");
  // The default of 30 s to register: the failure is seen long before it.
  agent.Configure({"dies"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(SequenceStoppedAt("dies"), 20s)) << run.Err();
  // The end of the session or the exit of the process, whichever the agent sees first, ends the
  // wait; either way the failure says the plugin is gone.
  const auto failed_because = [&](std::string_view cause) {
    return FindRecord(run.Err(), {"[ERROR] plugin registration failed plugin_id=dies.",
                                  std::string(cause)}) != std::string::npos;
  };
  EXPECT_TRUE(failed_because("plugin stdio session ended") ||
              failed_because("plugin ended before registering"))
      << run.Err();
  EXPECT_THAT(run.Err(), Not(HasSubstr("timeout waiting for plugin to register")));

  StopsCleanlyOnSigterm(run);
}

TEST(AgentPluginsTest, StandardErrorIsReloggedAtItsLevelAndACrashGoesToADumpBesideTheLog) {
  PluginAgent agent;
  agent.InstallTestPlugin("talker", RegisterAndReady("talker") +
                                        "stderr-json level=debug msg=quiet-detail\n"
                                        "stderr-json level=WARNING msg=look-here\n"
                                        "stderr-json level=error msg=went-wrong\n"
                                        "stderr-json level=chatty msg=unknown-level\n"
                                        "stderr-json msg=no-level\n"
                                        "stderr-text panic: something broke\n"
                                        "stderr-text goroutine 1 [running]:\n"
                                        "stderr-text main.main()\n"
                                        "stderr-json level=info msg=after-the-crash\n");
  agent.Configure({"talker"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("after-the-crash", kStartUp)) << run.Err();
  const std::string& log = run.Err();

  const std::vector<std::string> relogged = {
      "[DEBUG] quiet-detail component=talker", "[WARN] look-here component=talker",
      "[ERROR] went-wrong component=talker",   "[INFO] unknown-level component=talker",
      "[INFO] no-level component=talker",      "[INFO] after-the-crash component=talker"};
  for (const std::string& record : relogged)
    EXPECT_NE(FindRecord(log, {record, "plugin_id=talker."}), std::string::npos) << record;
  EXPECT_THAT(log, Not(HasSubstr("something broke component")));

  const std::size_t crashed = FindRecord(log, {"[ERROR] plugin crashed component=talker"});
  ASSERT_NE(crashed, std::string::npos) << log;
  const std::string dump_dir = agent.LogDir() + "/crash-dumps";
  std::vector<std::filesystem::path> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(dump_dir))
    dumps.push_back(entry.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_THAT(dumps[0].filename().string(), ::testing::StartsWith("talker-"));
  EXPECT_THAT(log.substr(crashed, log.find('\n', crashed) - crashed),
              HasSubstr("dump_path=" + dumps[0].string()));
  std::ifstream dump(dumps[0]);
  std::stringstream text;
  text << dump.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("panic: something broke\ngoroutine 1 [running]:\nmain.main()"));
  EXPECT_THAT(text.str(), Not(HasSubstr("after-the-crash")));

  StopsCleanlyOnSigterm(run);
}

TEST(AgentPluginsTest, StreamsBeyondAPluginsLimitAreRefusedAndCountedInARateLimitedWarn) {
  PluginAgent agent;
  // With its gRPC channel the plugin holds the 256 it may; the last 5 are refused. Opened in two
  // bursts, so that none of them is refused for want of room in the session's accept backlog
  // while the agent is slow to take them.
  agent.InstallTestPlugin("greedy", RegisterAndReady("greedy") +
                                        "open-streams count=250 wait_ms=3000\n"
                                        "open-streams count=10 wait_ms=3000\n"
                                        "stderr-json msg=opened\n");
  agent.Configure({"greedy"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("[INFO] opened component=greedy", kStartUp)) << run.Err();
  const std::vector<nlohmann::json> steps = Transcript(agent.VersionDir("greedy"));
  ASSERT_GE(steps.size(), 4u);
  ASSERT_EQ(steps[2]["op"], "open-streams");
  ASSERT_EQ(steps[2]["refused"].size(), 0u) << steps[2].dump();
  ASSERT_EQ(steps[3]["refused"].size(), 5u) << steps[3].dump();
  // The first refusal is said at once; the others, within the minute, when the session ends.
  EXPECT_NE(FindRecord(run.Err(), {"[WARN] plugin streams refused", "plugin_id=greedy.",
                                   "refused=1 limit=agent.plugin_limits.max_stream_descriptors "
                                   "limit_value=512"}),
            std::string::npos)
      << run.Err();
  StopsCleanlyOnSigterm(run);

  int warns = 0;
  int refused = 0;
  std::istringstream lines(run.Err());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[WARN] plugin streams refused") == std::string::npos) continue;
    ++warns;
    const std::size_t count = line.find(" refused=");
    ASSERT_NE(count, std::string::npos) << line;
    refused += std::stoi(line.substr(count + 9));
  }
  EXPECT_EQ(warns, 2) << run.Err();
  EXPECT_EQ(refused, 5) << run.Err();
}

TEST(AgentPluginsTest, SigtermStopsPluginsInReverseOrderAndKillsOneThatHoldsOnWithItsGrandchild) {
  PluginAgent agent;
  agent.InstallTestPlugin("first", RegisterAndReady("first"));
  agent.InstallTestPlugin("second", RegisterAndReady("second"));
  agent.InstallTestPlugin(
      "stubborn", "ignore-sigterm\nignore-eof\ngrandchild\n" + RegisterAndReady("stubborn"));
  agent.Configure({"first", "second", "stubborn"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("stubborn"), kStartUp)) << run.Err();
  const std::vector<nlohmann::json> steps = Transcript(agent.VersionDir("stubborn"));
  ASSERT_GE(steps.size(), 3u);
  ASSERT_EQ(steps[2]["op"], "grandchild");
  const long grandchild = steps[2]["pid"];
  ASSERT_FALSE(ProcessEnded(grandchild));

  StopsCleanlyOnSigterm(run);
  if (::testing::Test::HasFailure()) return;
  const std::string& log = run.Err();

  auto stopping = [&](const std::string& name) {
    return FindRecord(
        log, {"[INFO] stopping plugin: initiating shutdown sequence plugin_id=" + name + "."});
  };
  const std::size_t stubborn = stopping("stubborn");
  const std::size_t second = stopping("second");
  const std::size_t first = stopping("first");
  ASSERT_NE(stubborn, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_LT(stubborn, second) << log;
  EXPECT_LT(second, first) << log;
  EXPECT_NE(FindRecord(log, {"plugin process force killed", "plugin_id=stubborn."}),
            std::string::npos)
      << log;
  EXPECT_EQ(FindRecord(log, {"plugin process force killed", "plugin_id=first."}),
            std::string::npos);
  EXPECT_TRUE(ProcessEnded(grandchild)) << "grandchild " << grandchild << " outlived the agent";
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
