// Host transitions in the real program: the test plugin plays "actions" and drives the
// preparation, query and restoration of a reboot over its RPC stream, while the agent stops and
// starts the workload plugins around it and keeps its receipts beside the database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kStartUp = 60s;
// How long a test plugin asks for a receipt until it has the state that an operation on several
// plugins ends in: it runs behind the request that began it, which the agent gives up on after
// 5 s, and on a loaded machine each plugin it starts can take seconds.
constexpr auto kTransition = 120s;

// The relogged stderr record by which a test plugin says it reached a point of its script.
std::string Reached(const std::string& point, const std::string& name) {
  return "[INFO] " + point + " component=" + name;
}

std::string Stopping(const std::string& name) {
  return "[INFO] stopping plugin: initiating shutdown sequence plugin_id=" + name + ".";
}

// The answers the "host-transition" steps of a plugin's transcript recorded, in order.
std::vector<nlohmann::json> Answers(const std::string& version_dir) {
  std::ifstream in(version_dir + "/testplugin.transcript");
  std::vector<nlohmann::json> answers;
  for (std::string line; std::getline(in, line);) {
    auto step = nlohmann::json::parse(line);
    if (step["op"] == "host-transition") answers.push_back(step);
  }
  return answers;
}

// "name preparation/order restoration/order" for each plugin of a receipt, short enum names.
std::vector<std::string> Outcomes(const nlohmann::json& receipt) {
  auto brief = [](std::string text) {
    for (const char* prefix : {"PLUGIN_PREPARATION_OUTCOME_", "PLUGIN_RESTORATION_OUTCOME_"}) {
      if (text.starts_with(prefix)) text.erase(0, std::string_view(prefix).size());
    }
    return text;
  };
  std::vector<std::string> outcomes;
  for (const auto& plugin : receipt["plugins"]) {
    outcomes.push_back(plugin["name"].get<std::string>() + " " + brief(plugin["preparation"]) +
                       "/" + std::to_string(plugin["preparation_order"].get<int>()) + " " +
                       brief(plugin["restoration"]) + "/" +
                       std::to_string(plugin["restoration_order"].get<int>()));
  }
  return outcomes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A plugin that is not "actions" asks for a preparation and says so once it has its answer.
std::string RefusedCaller(const std::string& name) {
  return RegisterAndReady(name) +
         "rpc-open\nhost-transition method=prepare transition=t1\n"
         "stderr-json msg=refused\n";
}

constexpr const char* kPrepared = "HOST_TRANSITION_RECEIPT_STATE_PREPARED";
constexpr const char* kRestored = "HOST_TRANSITION_RECEIPT_STATE_RESTORED";

// The step that asks for the receipt of t1 until it is in `state`.
std::string QueryUntil(const std::string& state) {
  return "host-transition method=query transition=t1 until=" + state +
         " within_ms=" + std::to_string(std::chrono::milliseconds(kTransition).count()) + "\n";
}

// The answer to a request that began an operation on several plugins: the receipt the operation
// ended with, or the agent's time-out of the request when the operation outlasted it.
void ExpectReceiptOrTimeOut(const nlohmann::json& answer, const std::string& method,
                            const nlohmann::json& receipt) {
  if (answer["error"] == "") {
    EXPECT_EQ(answer["receipt"], receipt);
    return;
  }
  EXPECT_EQ(answer["error"],
            "request to exchange='actions.v1.core' method='" + method + "' timed out after 5s")
      << answer.dump();
}

TEST(HostTransitionAgentTest, WorkloadsStopForTheRebootAndAReStartedAgentBringsThemBack) {
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  agent.InstallTestPlugin("database", RegisterAndReady("database"));
  agent.InstallTestPlugin("api-gateway", RefusedCaller("api-gateway"));
  agent.InstallTestPlugin("actionsx", RefusedCaller("actionsx"));
  agent.InstallTestPlugin("wx", RegisterAndReady("wx"));
  agent.InstallTestPlugin("wy", RegisterAndReady("wy"));
  // "actions" starts first and waits for the others as long as the three waits of the test below.
  agent.InstallTestPlugin(
      "actions", RegisterAndReady("actions") + "rpc-open\nawait-file path=" + go + " timeout_ms=" +
                     std::to_string(std::chrono::milliseconds(3 * kStartUp).count()) +
                     "\nhost-transition method=prepare transition=t1\n"
                     "host-transition method=prepare transition=t1\n" +
                     QueryUntil(kPrepared) + "stderr-json msg=prepared\n");
  agent.Configure({"database", "api-gateway", "actionsx", "wx", "wy", "actions"});
  const std::string receipts_file = agent.dir().File("data/host-transition-receipts.json");

  std::uint64_t revision = 0;
  {
    AgentProcess run = agent.Serve();
    for (const char* name : {"api-gateway", "actionsx"})
      ASSERT_TRUE(run.WaitForErr(Reached("refused", name), kStartUp)) << run.Err();
    // Autostart goes by name: "wy" is the last to come up.
    ASSERT_TRUE(run.WaitForErr(Registered("wy"), kStartUp)) << run.Err();
    std::ofstream(go).put('x');
    ASSERT_TRUE(run.WaitForErr(Reached("prepared", "actions"), kStartUp + kTransition))
        << run.Err();
    // Each preparation is recorded once it ends, also one whose request ran out of time first.
    ASSERT_TRUE(run.WaitForErrCount("host transition preparation recorded", 2, kStartUp))
        << run.Err();

    for (const char* name : {"api-gateway", "actionsx"}) {
      SCOPED_TRACE(name);
      const auto answers = Answers(agent.VersionDir(name));
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_THAT(answers[0]["error"].get<std::string>(),
                  ::testing::MatchesRegex(
                      std::string(".*method='prepare_host_transition': unauthorized host "
                                  "transition caller \"") +
                      name + "\\.[A-Za-z0-9]+\""));
    }

    const auto answers = Answers(agent.VersionDir("actions"));
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_EQ(answers[2]["error"], "") << answers[2].dump();
    const nlohmann::json& prepared = answers[2]["receipt"];
    EXPECT_EQ(prepared["state"], kPrepared);
    // Stopped in reverse start order; the plugins the reboot needs keep running.
    EXPECT_THAT(Outcomes(prepared),
                ElementsAre("wy STOPPED/1 NOT_REQUESTED/0", "wx STOPPED/2 NOT_REQUESTED/0",
                            "database PRESERVED_DEPENDENCY/3 NOT_REQUESTED/0",
                            "api-gateway PRESERVED_DEPENDENCY/4 NOT_REQUESTED/0",
                            "actionsx STOPPED/5 NOT_REQUESTED/0",
                            "actions PRESERVED_DEPENDENCY/6 NOT_REQUESTED/0"));
    ExpectReceiptOrTimeOut(answers[0], "prepare_host_transition", prepared);
    // A repeated preparation acts once.
    ExpectReceiptOrTimeOut(answers[1], "prepare_host_transition", prepared);
    revision = prepared["revision"];

    const std::string& log = run.Err();
    const std::size_t wy = FindRecord(log, {Stopping("wy")});
    const std::size_t wx = FindRecord(log, {Stopping("wx")});
    const std::size_t actionsx = FindRecord(log, {Stopping("actionsx")});
    ASSERT_NE(wy, std::string::npos) << log;
    EXPECT_LT(wy, wx);
    EXPECT_LT(wx, actionsx);
    EXPECT_NE(actionsx, std::string::npos);
    for (const char* kept : {"actions", "database", "api-gateway"})
      EXPECT_EQ(FindRecord(log, {Stopping(kept)}), std::string::npos) << kept;
    EXPECT_NE(FindRecord(
                  log, {"[INFO] host transition preparation recorded", "transition_id=t1",
                        std::string("state=") + kPrepared, "revision=" + std::to_string(revision)}),
              std::string::npos);

    struct stat file {};
    ASSERT_EQ(::stat(receipts_file.c_str(), &file), 0) << "receipts beside the database file";
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    const auto stored = nlohmann::json::parse(ReadFile(receipts_file));
    EXPECT_EQ(stored["version"], 1);
    EXPECT_TRUE(stored["receipts"].contains("t1")) << stored.dump();

    StopsCleanlyOnSigterm(run);
  }
  if (::testing::Test::HasFailure()) return;

  // After the reboot only the plugins the reboot needed come back by themselves; the restoration
  // brings back the rest, reading the receipt the earlier run left.
  std::filesystem::remove(go);
  agent.Configure({"database", "api-gateway", "actions"});
  std::ofstream(agent.VersionDir("actions") + "/testplugin.script")
      << RegisterAndReady("actions") +
             "rpc-open\n"
             "host-transition method=query transition=t1\n"
             "host-transition method=restore transition=t1 revision=" +
             std::to_string(revision) + "\n" + QueryUntil(kRestored) + "stderr-json msg=restored\n";
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Reached("restored", "actions"), kStartUp + kTransition)) << run.Err();
  const auto answers = Answers(agent.VersionDir("actions"));
  ASSERT_EQ(answers.size(), 3u);
  for (std::size_t i : {0, 2})
    ASSERT_EQ(answers[i]["error"], "") << answers[i].dump();
  EXPECT_EQ(answers[0]["receipt"]["state"], kPrepared);
  EXPECT_EQ(answers[0]["receipt"]["revision"], revision);
  const nlohmann::json& restored = answers[2]["receipt"];
  EXPECT_EQ(restored["state"], kRestored);
  EXPECT_GT(restored["revision"].get<std::uint64_t>(), revision);
  // Started again in their old start order.
  EXPECT_THAT(Outcomes(restored), ElementsAre("wy STOPPED/1 STARTED/3", "wx STOPPED/2 STARTED/2",
                                              "database PRESERVED_DEPENDENCY/3 NOT_REQUESTED/0",
                                              "api-gateway PRESERVED_DEPENDENCY/4 NOT_REQUESTED/0",
                                              "actionsx STOPPED/5 STARTED/1",
                                              "actions PRESERVED_DEPENDENCY/6 NOT_REQUESTED/0"));
  ExpectReceiptOrTimeOut(answers[1], "restore_host_transition", restored);
  const std::string& log = run.Err();
  const std::size_t queried = FindRecord(log, {"[DEBUG] host transition receipt queried"});
  ASSERT_NE(queried, std::string::npos) << log;
  for (const char* name : {"actionsx", "wx", "wy"}) {
    const std::size_t registered = FindRecord(log, {Registered(name)});
    EXPECT_NE(registered, std::string::npos) << name;
    EXPECT_GT(registered, queried) << name << " is started by the restoration alone";
  }
  StopsCleanlyOnSigterm(run);
}

TEST(HostTransitionAgentTest, APreparationResumedAfterACrashStopsAgainWhatTheRestartBroughtBack) {
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  const std::string holdout_report = agent.dir().File("w1.report");
  agent.InstallTestPlugin("actions", RegisterAndReady("actions") + "rpc-open\nawait-file path=" +
                                         go + "\nhost-transition method=prepare transition=t1\n");
  // w2 stops at once; w1 holds on through its graceful deadline, and the agent dies meanwhile.
  agent.InstallTestPlugin("w1", "ignore-sigterm\nignore-eof\nreport path=" + holdout_report + "\n" +
                                    RegisterAndReady("w1"));
  agent.InstallTestPlugin("w2", RegisterAndReady("w2"));
  agent.Configure({"actions", "w1", "w2"});
  long holdout = 0;
  {
    AgentProcess run = agent.Serve();
    ASSERT_TRUE(run.WaitForErr(Registered("w2"), kStartUp)) << run.Err();
    std::ofstream(go).put('x');
    ASSERT_TRUE(run.WaitForErr(Stopping("w1"), kStartUp)) << run.Err();
    holdout = ReportedPid(holdout_report);
    ASSERT_TRUE(run.Signal(SIGKILL));
    EXPECT_EQ(run.WaitForExit(kStartUp), 128 + SIGKILL);
  }
  ASSERT_GT(holdout, 0);
  ASSERT_FALSE(ProcessEnded(holdout)) << "w1 was to outlive the killed agent";
  if (::testing::Test::HasFailure()) return;

  // The restarted agent's autostart brings both back before the preparation is asked again.
  std::filesystem::remove(go);
  std::ofstream(agent.VersionDir("w1") + "/testplugin.script") << RegisterAndReady("w1");
  std::ofstream(agent.VersionDir("actions") + "/testplugin.script")
      << RegisterAndReady("actions") + "rpc-open\nawait-file path=" + go +
             "\nhost-transition method=query transition=t1\n"
             "host-transition method=prepare transition=t1\n"
             "stderr-json msg=prepared\n";
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("w2"), kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr(Registered("w1"), kStartUp)) << run.Err();
  // The restarted agent ended the w1 that its killed predecessor left before it started any
  // plugin: a preparation that says w1 is stopped must not leave it running.
  EXPECT_TRUE(ProcessEnded(holdout)) << "the pre-crash w1 " << holdout << " still runs";
  std::ofstream(go).put('x');
  ASSERT_TRUE(run.WaitForErr(Reached("prepared", "actions"), kStartUp)) << run.Err();
  const auto answers = Answers(agent.VersionDir("actions"));
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers)
    ASSERT_EQ(answer["error"], "") << answer.dump();
  EXPECT_EQ(answers[0]["receipt"]["state"], "HOST_TRANSITION_RECEIPT_STATE_PREPARING");
  EXPECT_THAT(Outcomes(answers[0]["receipt"]),
              ElementsAre("w2 STOPPED/1 NOT_REQUESTED/0", "w1 UNSPECIFIED/2 NOT_REQUESTED/0",
                          "actions PRESERVED_DEPENDENCY/3 NOT_REQUESTED/0"));
  const nlohmann::json& prepared = answers[1]["receipt"];
  EXPECT_EQ(prepared["state"], kPrepared);
  EXPECT_THAT(Outcomes(prepared),
              ElementsAre("w2 STOPPED/1 NOT_REQUESTED/0", "w1 STOPPED/2 NOT_REQUESTED/0",
                          "actions PRESERVED_DEPENDENCY/3 NOT_REQUESTED/0"));
  // Prepared means drained: w2, recorded as stopped before the crash, is stopped again.
  const std::string& log = run.Err();
  for (const char* name : {"w2", "w1"}) {
    EXPECT_NE(FindRecord(log, {Stopping(name)}), std::string::npos) << name << "\n" << log;
    EXPECT_NE(FindRecord(log, {"[INFO] plugin stopped plugin_id=" + std::string(name) + "."}),
              std::string::npos)
        << name;
  }
  StopsCleanlyOnSigterm(run);
}

// A workload that crashed and waits out its restart delay when the reboot is prepared stays
// stopped while the host is prepared, also once its delay has passed, and its restart follows
// the restoration that calls the reboot off: it is listed as already stopped, which the
// restoration leaves alone. The database's restart, scheduled after the preparation with a longer
// delay, shows that the delay has passed; the plugins the reboot needs are restarted as at any
// other time.
TEST(HostTransitionAgentTest, AWorkloadWaitingForItsRestartComesBackOnlyWithTheRestoration) {
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  const std::string restore = agent.dir().File("restore");
  const std::string w1go = agent.dir().File("w1go");
  const std::string dbgo = agent.dir().File("dbgo");
  auto crashes_on = [](const std::string& name, const std::string& file, int restart_delay) {
    return "register name=" + name + " restart_delay=" + std::to_string(restart_delay) +
           "\nready\nawait-file path=" + file + "\nexit status=3\n";
  };
  // Long enough for the preparation to come first on a loaded machine. The delays are drawn
  // within a tenth of these and cut to whole seconds: the database's is always the longer.
  agent.InstallTestPlugin("w1", crashes_on("w1", w1go, 10));
  agent.InstallTestPlugin("database", crashes_on("database", dbgo, 14));
  agent.InstallTestPlugin(
      "actions", RegisterAndReady("actions") + "rpc-open\nawait-file path=" + go +
                     "\nhost-transition method=prepare transition=t1\n" + QueryUntil(kPrepared) +
                     "stderr-json msg=prepared\nawait-file path=" + restore +
                     "\nhost-transition method=restore transition=t1 revision=2\n" +
                     QueryUntil(kRestored) + "stderr-json msg=restored\n");
  agent.Configure({"database", "w1", "actions"});
  AgentProcess run = agent.Serve();
  for (const char* name : {"database", "w1", "actions"})
    ASSERT_TRUE(run.WaitForErr(Registered(name), kStartUp)) << run.Err();
  std::ofstream(w1go).put('x');
  ASSERT_TRUE(run.WaitForErr("[INFO] scheduling restart plugin=w1 ", kStartUp)) << run.Err();
  // The run the restart brings stays up.
  std::filesystem::remove(w1go);
  std::ofstream(go).put('x');
  ASSERT_TRUE(run.WaitForErr(Reached("prepared", "actions"), kTransition)) << run.Err();
  std::ofstream(dbgo).put('x');
  ASSERT_TRUE(run.WaitForErr("[INFO] restarted plugin plugin=database ", kStartUp)) << run.Err();
  EXPECT_TRUE(run.WaitForErr(
      "[INFO] restart held: the plugin is drained for a host transition plugin=w1", kStartUp))
      << run.Err();
  EXPECT_THAT(run.Err(), Not(HasSubstr("[INFO] restarting plugin plugin=w1"))) << run.Err();

  std::ofstream(restore).put('x');
  ASSERT_TRUE(run.WaitForErr(Reached("restored", "actions"), kTransition)) << run.Err();
  EXPECT_TRUE(run.WaitForErrCount(Registered("w1"), 2, kStartUp)) << run.Err();

  const auto answers = Answers(agent.VersionDir("actions"));
  ASSERT_EQ(answers.size(), 4u);
  ASSERT_EQ(answers[1]["error"], "") << answers[1].dump();
  const nlohmann::json& prepared = answers[1]["receipt"];
  EXPECT_EQ(prepared["state"], kPrepared);
  EXPECT_THAT(Outcomes(prepared), ElementsAre("w1 ALREADY_STOPPED/1 NOT_REQUESTED/0",
                                              "database PRESERVED_DEPENDENCY/2 NOT_REQUESTED/0",
                                              "actions PRESERVED_DEPENDENCY/3 NOT_REQUESTED/0"));
  EXPECT_EQ(answers[3]["receipt"]["state"], kRestored) << answers[3].dump();
  StopsCleanlyOnSigterm(run);
}

TEST(HostTransitionAgentTest, ADamagedReceiptsFileRefusesEveryRequestAndStopsNothing) {
  PluginAgent agent;
  const std::string damaged = R"({"version":2,"receipts":{}})";
  agent.dir().Write("data/host-transition-receipts.json", damaged, 0600);
  agent.InstallTestPlugin("database", RegisterAndReady("database"));
  agent.InstallTestPlugin("wx", RegisterAndReady("wx"));
  agent.InstallTestPlugin("actions", RegisterAndReady("actions") +
                                         "rpc-open\n"
                                         "host-transition method=prepare transition=t1\n"
                                         "host-transition method=query transition=t1\n"
                                         "host-transition method=restore transition=t1 revision=1\n"
                                         "stderr-json msg=refused\n");
  agent.Configure({"database", "wx", "actions"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Reached("refused", "actions"), kStartUp)) << run.Err();
  const auto answers = Answers(agent.VersionDir("actions"));
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& answer : answers) {
    EXPECT_THAT(answer["error"].get<std::string>(),
                EndsWith("_host_transition': unsupported host transition receipt store version 2"));
    EXPECT_FALSE(answer.contains("receipt"));
  }
  EXPECT_EQ(FindRecord(run.Err(), {Stopping("wx")}), std::string::npos) << run.Err();
  EXPECT_EQ(ReadFile(agent.dir().File("data/host-transition-receipts.json")), damaged)
      << "the evidence is never reset";
  StopsCleanlyOnSigterm(run);
  EXPECT_THAT(run.Err(), Not(HasSubstr("host transition preparation recorded")));
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
