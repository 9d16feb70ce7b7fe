// One plugin against the agent and its other plugins in the real program: what a buggy or hostile
// plugin (registered, with a valid secret) or a local user can do must cost that plugin, never
// another plugin's answers, exchanges, the agent's memory, threads and log, or the files root
// writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/hex.h"
#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"
#include "tests/plugin_runtime/stream_flood.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The steps of a plugin's transcript that ran `op`, in order.
std::vector<nlohmann::json> StepsOf(const std::string& transcript, const std::string& op) {
  std::vector<nlohmann::json> found;
  for (const auto& step : JsonLines(transcript)) {
    if (step["op"] == op) found.push_back(step);
  }
  return found;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory and quarantine say nothing about the program's own size, and its
// checks slow every request down.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The largest payload a publication may carry within the 4 MiB message limit.
constexpr long kLargePayload = 4 * 1024 * 1024 - 1024;
constexpr const char* kLatencyRequest =
    "latency exchange=plugin.v1.control method=get_running_plugins count=200\n";

TEST(IsolationAgentTest, APluginThatSubscribesAndDoesNotReadCostsBoundedMemory) {
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  std::string flood = RegisterAndReady("flood");
  for (const std::string exchange : {"flood.v1.a", "flood.v1.b", "flood.v1.c"}) {
    flood += "subscribe exchange=" + exchange + " topic=*\n";
  }
  for (const std::string exchange : {"flood.v1.a", "flood.v1.b", "flood.v1.c"}) {
    flood += "flood-publish exchange=" + exchange +
             " topic=big count=140 payload_size=" + std::to_string(kLargePayload) + "\n";
  }
  flood += "flood-subscribe exchange=flood.v1.topics count=20000\nstderr-json msg=flooded\n";
  agent.InstallTestPlugin("flood", flood);
  agent.InstallTestPlugin("victim", RegisterAndReady("victim") + "rpc-open\nawait-file path=" + go +
                                        " timeout_ms=600000\n" + kLatencyRequest +
                                        "stderr-json msg=measured\n");
  // The refusals' repeat interval outlasts the flood, which takes minutes under a sanitizer, so
  // the whole flood is the one record counted below.
  agent.Configure({"flood", "victim"}, "agent.plugins.log_repeat_interval_seconds = 3600\n");
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("victim"), kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr(Registered("flood"), kStartUp)) << run.Err();
  const long idle_mib = ResidentMiB(run.pid());
  ASSERT_TRUE(run.WaitForErr(PluginSaid("flood", "flooded"), 10min)) << run.Err();
  const long flooded_mib = ResidentMiB(run.pid());
  agent.dir().Write("go", "");
  ASSERT_TRUE(run.WaitForErr(PluginSaid("victim", "measured"), kStartUp)) << run.Err();
  const long measured_mib = ResidentMiB(run.pid());
  const auto latency = LastStep(agent, "victim", "latency");
  ASSERT_TRUE(latency);
  std::cout << "  agent RSS " << idle_mib << " MiB idle, " << flooded_mib << " MiB flooded, "
            << measured_mib << " MiB after the other plugin's requests; their latency p50 "
            << (*latency)["p50_ms"] << " ms, p99 " << (*latency)["p99_ms"] << " ms" << std::endl;

  for (const auto& step : JsonLines(agent.VersionDir("flood") + "/testplugin.transcript")) {
    if (step["op"] == "subscribe") {
      EXPECT_EQ(step["code"], 0) << step.dump();
    } else if (step["op"] == "flood-publish") {
      EXPECT_EQ(step["published"], 140) << step.dump();
    }
  }
  const auto subscribed = LastStep(agent, "flood", "flood-subscribe");
  ASSERT_TRUE(subscribed);
  // With the three wildcard subscriptions, 128 in all.
  EXPECT_EQ((*subscribed)["accepted"], 125) << subscribed->dump();
  EXPECT_EQ((*subscribed)["refused"], 20000 - 125);
  EXPECT_EQ((*subscribed)["refused_code"], 8);  // RESOURCE_EXHAUSTED
  EXPECT_NE((*subscribed)["refused_message"].get<std::string>().find(
                "agent.plugin_limits.max_subscriptions"),
            std::string::npos);
  // One record for the flood of refusals, naming the plugin and the setting.
  EXPECT_EQ(CountOccurrences(run.Err(), "[WARN] plugin call refused: limit reached"), 1u)
      << run.Err();
  EXPECT_NE(FindRecord(run.Err(), {"[WARN] plugin call refused: limit reached", "plugin_name=flood",
                                   "limit=agent.plugin_limits.max_subscriptions"}),
            std::string::npos);

  EXPECT_EQ((*latency)["answered"], 200) << latency->dump();
  if (!kSanitized) {
    EXPECT_LT(flooded_mib, 256);
    EXPECT_LT(measured_mib, 256);
  }
  StopsCleanlyOnSigterm(run);
}

// Exchanges are a plugin's to name: a plugin that subscribes to and leaves thousands of them, and
// publishes to thousands more, leaves the agent as large as it found it, during the flood and
// after the plugin has gone.
TEST(IsolationAgentTest, DistinctExchangesAPluginUsesAndLeavesCostTheAgentNoLastingMemory) {
  // Under a sanitizer the figures mean nothing and each call is slow: fewer calls, the same path.
  const int pairs = kSanitized ? 3000 : 30000;
  const int publications = kSanitized ? 2000 : 20000;
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  const std::string leave = agent.dir().File("leave");
  agent.InstallTestPlugin(
      "flood", "register name=flood policy=never\nready\nawait-file path=" + go +
                   " timeout_ms=600000\n"
                   "flood-subscribe exchange=flood.v1.x distinct unsubscribe count=" +
                   std::to_string(pairs) +
                   "\nflood-publish exchange=flood.v1.p distinct topic=t payload_size=64 count=" +
                   std::to_string(publications) + "\nstderr-json msg=flooded\nawait-file path=" +
                   leave + " timeout_ms=600000\nexit status=0\n");
  agent.Configure({"flood"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("flood"), kStartUp)) << run.Err();
  const long idle_mib = ResidentMiB(run.pid());
  agent.dir().Write("go", "");
  const auto peak_mib = PeakUntil(run, "flood", "flooded", 10min, ResidentMiB);
  ASSERT_TRUE(peak_mib) << run.Err();
  const long flooded_mib = ResidentMiB(run.pid());
  agent.dir().Write("leave", "");
  ASSERT_TRUE(run.WaitForErr("[INFO] plugin resources cleaned up plugin_id=flood.", kStartUp))
      << run.Err();
  const long left_mib = ResidentMiB(run.pid());
  std::cout << "  agent RSS " << idle_mib << " MiB idle, " << *peak_mib << " MiB at most during "
            << pairs << " subscribe/unsubscribe pairs and " << publications
            << " publications on distinct exchanges, " << flooded_mib << " MiB after them, "
            << left_mib << " MiB once the plugin had gone" << std::endl;

  const auto subscribed = LastStep(agent, "flood", "flood-subscribe");
  ASSERT_TRUE(subscribed);
  EXPECT_EQ((*subscribed)["accepted"], pairs) << subscribed->dump();
  EXPECT_EQ((*subscribed)["unsubscribed"], pairs) << subscribed->dump();
  const auto published = LastStep(agent, "flood", "flood-publish");
  ASSERT_TRUE(published);
  EXPECT_EQ((*published)["published"], publications) << published->dump();
  if (!kSanitized) {
    EXPECT_LE(*peak_mib, idle_mib + 64);
    EXPECT_LE(flooded_mib, idle_mib + 64);
    EXPECT_LE(left_mib, idle_mib + 64);
  }
  StopsCleanlyOnSigterm(run);
}

TEST(IsolationAgentTest, AStreamFloodCostsBoundedThreadsAndTheOtherPluginIsAnsweredMeanwhile) {
  StreamFlood flood({});
  std::string why;
  ASSERT_TRUE(flood.Start(why)) << why;
  ASSERT_TRUE(flood.Flood(why)) << why;
  const nlohmann::json& idle = flood.idle_latency();
  const nlohmann::json& flooded = flood.flooded_latency();
  std::cout << "  agent threads " << flood.idle_threads() << " idle, " << flood.peak_threads()
            << " at most under the flood; the other plugin's latency p50/p99 " << idle["p50_ms"]
            << "/" << idle["p99_ms"] << " ms idle, " << flooded["p50_ms"] << "/"
            << flooded["p99_ms"] << " ms flooded" << std::endl;
  const nlohmann::json& streams = flood.streams();
  for (const char* kind : {"rpc", "receive", "bridge"}) {
    std::cout << "  " << kind << " calls ended by " << streams[kind]["ended"].dump()
              << ", half of them " << streams[kind]["half_ended_ms"] << " ms and the last "
              << streams[kind]["last_ended_ms"] << " ms after the flood began" << std::endl;
  }

  auto ended = [&](const char* kind, int code) {
    return streams[kind]["ended"].value(std::to_string(code), 0);
  };
  // The newest RPC stream is served; each older one ended when a newer one came, with ABORTED or,
  // where the plugin did not take that status within the reset grace, cancelled.
  EXPECT_EQ(streams["rpc"]["open"], 1) << streams.dump();
  EXPECT_EQ(ended("rpc", 10) + ended("rpc", 1), 2499) << streams.dump();
  EXPECT_GT(ended("rpc", 10), 0) << streams.dump();
  EXPECT_EQ(streams["receive"]["open"], 1) << streams.dump();
  EXPECT_EQ(ended("receive", 6) + ended("receive", 1), 999) << streams.dump();  // ALREADY_EXISTS
  // No stream has these names: the bridges that found a place end once joining fails, and the
  // rest were refused at once while 3 were open; as above, a refusal the plugin took too late is
  // cancelled.
  EXPECT_LE(streams["bridge"]["open"], 3) << streams.dump();
  EXPECT_EQ(ended("bridge", 8) + ended("bridge", 13) + ended("bridge", 1) +
                streams["bridge"]["open"].get<int>(),
            1000)
      << streams.dump();  // RESOURCE_EXHAUSTED, INTERNAL, CANCELLED
  EXPECT_GT(ended("bridge", 8), 0) << streams.dump();

  EXPECT_LE(flood.peak_threads(), flood.idle_threads() + 32);
  EXPECT_EQ(flooded["answered"], 200) << flooded.dump();
  // Generous, for a loaded machine: the figures above tell the goal's 50 ms; stalled answers, as
  // when every stream took threads of its own, take seconds.
  EXPECT_LT(flooded["p99_ms"].get<double>(), 500.0) << flooded.dump();
  EXPECT_EQ(flood.Stop(), 0) << flood.run().Err();
}

// A hostile plugin waits until the victim has stopped, then asks for every method of the victim's
// control exchange and for the agent's own autostart; the victim, started again on demand, gets
// its exchange and the command meant for it.
TEST(IsolationAgentTest, OnlyAPluginServesItsControlExchange) {
  PluginAgent agent;
  const std::string victim_gone = agent.dir().File("victim-gone");
  const std::string done = agent.dir().File("done");
  agent.InstallTestPlugin("victim",
                          "register name=victim policy=never\nrpc-open\n"
                          "rpc-handler exchange=victim.v1.control wildcard\nready\n"
                          "stderr-json level=info msg=victim-first-up\n"
                          "await-file path=" +
                              agent.dir().File("victim-exit") +
                              " timeout_ms=120000\nexit status=0\n");
  agent.InstallTestPlugin("hostile",
                          RegisterAndReady("hostile") + "rpc-open\nawait-file path=" + victim_gone +
                              " timeout_ms=120000\n"
                              "rpc-handler exchange=victim.v1.control wildcard\n"
                              "rpc-handler exchange=victim.v1.control method=run\n"
                              "publish exchange=plugin.v1.event topic=autostart.begin\n"
                              "publish exchange=api.v1.ondemand topic=run_victim payload=meant\n"
                              "stderr-json level=info msg=hostile-tried\n"
                              "await-file path=" +
                              done + " timeout_ms=120000\n");
  agent.Configure({"victim", "hostile"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("victim-first-up", kStartUp)) << run.Err();

  // The victim's next start records what reaches its exchange.
  const std::string requests = agent.VersionDir("victim") + "/requests.jsonl";
  agent.dir().Write("plugins/victim/1.0.0/testplugin.script",
                    "register name=victim\nrpc-open\n"
                    "rpc-handler exchange=victim.v1.control wildcard\nrpc-record path=" +
                        requests + "\nready\nawait-file path=" + done + " timeout_ms=120000\n");
  agent.dir().Write("victim-exit", "");
  ASSERT_TRUE(run.WaitForErr("unregistered plugin handlers plugin_id=victim.", kStartUp))
      << run.Err();
  agent.dir().Write("victim-gone", "");

  ASSERT_TRUE(run.WaitForErr("agent request 1 recorded", kStartUp)) << run.Err();
  const std::vector<nlohmann::json> received = JsonLines(requests);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["exchange"], "victim.v1.control");
  EXPECT_EQ(received[0]["method"], "run");
  EXPECT_EQ(received[0]["payload_hex"], base::HexEncode("meant"));

  const std::string hostile = agent.VersionDir("hostile") + "/testplugin.transcript";
  const auto registrations = StepsOf(hostile, "rpc-handler");
  ASSERT_EQ(registrations.size(), 2u);
  for (const auto& registration : registrations) {
    EXPECT_EQ(registration["code"], 0) << "refused in the reply, as every registration refusal";
    EXPECT_EQ(registration["success"], false);
    EXPECT_EQ(registration["error_message"],
              "permission denied: exchange 'victim.v1.control' is served only by plugin 'victim'");
  }
  const auto publications = StepsOf(hostile, "publish");
  ASSERT_EQ(publications.size(), 2u);
  EXPECT_EQ(publications[0]["code"], 7) << "PERMISSION_DENIED for the agent's autostart";
  EXPECT_EQ(publications[1]["code"], 0);
  const auto victim_registrations =
      StepsOf(agent.VersionDir("victim") + "/testplugin.transcript", "rpc-handler");
  ASSERT_EQ(victim_registrations.size(), 1u);
  EXPECT_EQ(victim_registrations[0]["success"], true);

  const std::string& log = run.Err();
  EXPECT_EQ(CountOccurrences(log, "[WARN] plugin handler registration refused"), 2u) << log;
  EXPECT_NE(FindRecord(log, {"[WARN] plugin handler registration refused", "plugin_name=hostile"}),
            std::string::npos);
  EXPECT_NE(FindRecord(log, {"[WARN] plugin publish to an agent-owned topic refused",
                             "plugin_name=hostile"}),
            std::string::npos);
  agent.dir().Write("done", "");
  StopsCleanlyOnSigterm(run);
}

// A plugin's log line and the method of its request are text of the plugin's choosing: neither
// breaks the agent's text log into a second, forged line, nor reaches a terminal as an escape.
TEST(IsolationAgentTest, APluginCannotForgeRecordsInTheTextLog) {
  PluginAgent agent;
  const std::string forged = "2026-01-01T00:00:00Z [ERROR] forged";
  const std::string method = "m\n" + forged + " \x1b[2J";
  agent.InstallTestPlugin(
      "forger", RegisterAndReady("forger") + "stderr-text {\"level\":\"warn\",\"msg\":\"first\\n" +
                    forged +
                    " \\u001b[31mred\",\"detail\\nkey\":\"v\\u001b\"}\n"
                    "rpc-open\nrpc-flood exchange=nobody.v1.here count=1 method_hex=" +
                    base::HexEncode(method) + "\nstderr-json level=info msg=forger-done\n");
  agent.Configure({"forger"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("forger-done", kStartUp)) << run.Err();
  const std::string& log = run.Err();

  EXPECT_THAT(log, Not(HasSubstr("\n" + forged))) << log;
  EXPECT_THAT(log, Not(HasSubstr("\x1b"))) << "no escape reaches the log raw";
  EXPECT_NE(FindRecord(log, {"[WARN] first\\n" + forged + " \\x1b[31mred",
                             "detail\\nkey=\"v\\x1b\"", "component=forger"}),
            std::string::npos)
      << log;
  // The failed request's detail quotes the method in its error text, which is not quoted.
  EXPECT_NE(FindRecord(log, {"[DEBUG] plugin request via bus failure details",
                             "request 'm\\n" + forged + " \\x1b[2J'"}),
            std::string::npos)
      << log;
  const auto flood = StepsOf(agent.VersionDir("forger") + "/testplugin.transcript", "rpc-flood");
  ASSERT_EQ(flood.size(), 1u);
  EXPECT_EQ(flood[0]["failed"], 1);
  StopsCleanlyOnSigterm(run);
}

// 20 s of requests that all fail write a few records, not one for each: the first ones, and the
// count of the others with the next one an interval on.
TEST(IsolationAgentTest, TwentySecondsOfFailingRequestsWriteABoundedLog) {
  PluginAgent agent;
  agent.InstallTestPlugin("flooder", RegisterAndReady("flooder") +
                                         "rpc-open\n"
                                         "rpc-flood exchange=nobody.v1.here method=m ms=20000\n"
                                         "stderr-json level=info msg=flood-done\n");
  // With the interval shorter than the flood, at the level an agent runs at.
  agent.Configure({"flooder"}, "agent.plugins.log_repeat_interval_seconds = 8\n");
  agent.dir().Write("etc/belmoric-settings.conf",
                    "[agent]\nplugins = [\"flooder\"]\n"
                    "[logging]\nlevel = \"info\"\n[[logging.outputs]]\ntype = \"stderr\"\n");
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("flood-done", kStartUp + 20s)) << run.Err().substr(0, 20000);
  const std::string& log = run.Err();

  const auto flood = StepsOf(agent.VersionDir("flooder") + "/testplugin.transcript", "rpc-flood");
  ASSERT_EQ(flood.size(), 1u);
  const std::int64_t failed = flood[0]["failed"];
  EXPECT_GT(failed, 200) << "a flood, also on a slow machine";
  EXPECT_EQ(flood[0]["answered"], flood[0]["sent"]) << "every request is still answered";

  // Ten, then one for each 8 s interval of the 20 s that held records back.
  const std::size_t warned = CountOccurrences(log, "[WARN] plugin request via bus failed");
  EXPECT_GE(warned, 11u) << log;
  EXPECT_LE(warned, 13u) << log;
  EXPECT_NE(FindRecord(log, {"[WARN] plugin request via bus failed", "plugin_name=flooder",
                             "suppressed="}),
            std::string::npos)
      << log;
  EXPECT_LT(log.size(), 64u * 1024) << "for " << failed << " failed requests";
  StopsCleanlyOnSigterm(run);
}

// Crash dumps go to "belmoric-agent/crash-dumps" below the temporary directory when the agent
// logs to no file. A local user who made "belmoric-agent" there a link to a directory of their
// choosing gets nothing in it: the agent logs the crash output at ERROR instead.
TEST(IsolationAgentTest, ALocalUsersLinkSteersNoCrashDump) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the local user";
  constexpr uid_t kLocalUser = 65534;
  PluginAgent agent;
  const std::string tmp = agent.dir().File("tmp");
  const std::string chosen = agent.dir().File("chosen");
  for (const std::string& dir : {tmp, chosen}) {
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), kLocalUser, kLocalUser), 0);
  }
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(chosen.c_str(), (tmp + "/belmoric-agent").c_str()), 0);

  agent.InstallTestPlugin("crasher", RegisterAndReady("crasher") +
                                         "stderr-text panic: something broke\n"
                                         "stderr-text goroutine 1 [running]:\n"
                                         "stderr-json level=info msg=after-the-crash\n");
  agent.Configure({"crasher"});
  // No log file: the dumps take their default place.
  agent.dir().Write("etc/belmoric.conf",
                    "agent.plugin_dir = " + agent.dir().File("plugins") +
                        "\ndatabase.db_file_path = " + agent.dir().File("data/db") + "\n");
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmpdir =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  AgentProcess run = agent.Serve();
  if (saved_tmpdir) {
    ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(run.WaitForErr("after-the-crash", kStartUp)) << run.Err();
  const std::string& log = run.Err();

  EXPECT_FALSE(std::filesystem::exists(chosen + "/crash-dumps")) << "nothing made through a link";
  EXPECT_NE(FindRecord(log, {"[ERROR] plugin crashed, dump capture failed", "component=crasher"}),
            std::string::npos)
      << log;
  EXPECT_NE(FindRecord(log, {"[ERROR] plugin log (non-JSON) component=crasher",
                             "message=\"panic: something broke\""}),
            std::string::npos)
      << log;
  EXPECT_NE(FindRecord(log, {"crash dump capture error details",
                             "error=open " + tmp + "/belmoric-agent: not a directory"}),
            std::string::npos)
      << log;
  StopsCleanlyOnSigterm(run);
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
