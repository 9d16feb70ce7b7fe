// One plugin against the agent and its other plugins in the real program: what a buggy or hostile
// plugin (registered, with a valid secret) or a local user can do must cost that plugin, never
// another plugin's answers, exchanges, the agent's memory, threads and log, or the files root
// writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "internal/base/testing/thread_census.h"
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
                   std::to_string(publications) +
                   // Taken for another use at once: the exchanges left made nothing that stayed.
                   "\nrpc-handler exchange=flood.v1.x-0 method=m\n"
                   "rpc-handler exchange=flood.v1.p-0 method=m\n"
                   "stderr-json msg=flooded\nawait-file path=" +
                   leave + " timeout_ms=600000\nexit status=0\n");
  agent.Configure({"flood"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("flood"), kStartUp)) << run.Err();
  const long idle_mib = ResidentMiB(run.pid());
  agent.dir().Write("go", "");
  long peak_mib = 0;
  ASSERT_TRUE(SampleUntil(run, "flood", "flooded", 10min, [&](pid_t pid) {
    peak_mib = std::max(peak_mib, ResidentMiB(pid));
  })) << run.Err();
  const long flooded_mib = ResidentMiB(run.pid());
  agent.dir().Write("leave", "");
  ASSERT_TRUE(run.WaitForErr("[INFO] plugin resources cleaned up plugin_id=flood.", kStartUp))
      << run.Err();
  const long left_mib = ResidentMiB(run.pid());
  std::cout << "  agent RSS " << idle_mib << " MiB idle, " << peak_mib << " MiB at most during "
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
  const auto handlers =
      StepsOf(agent.VersionDir("flood") + "/testplugin.transcript", "rpc-handler");
  ASSERT_EQ(handlers.size(), 2u);
  for (const auto& handler : handlers) {
    EXPECT_EQ(handler["code"], 0) << handler.dump();
    EXPECT_EQ(handler["success"], true) << handler.dump();
  }
  if (!kSanitized) {
    EXPECT_LE(peak_mib, idle_mib + 64);
    EXPECT_LE(flooded_mib, idle_mib + 64);
    EXPECT_LE(left_mib, idle_mib + 64);
  }
  StopsCleanlyOnSigterm(run);
}

// Each handler a plugin registers holds an exchange of the agent's bus while the plugin runs: a
// plugin that registers them on exchanges by the thousand holds at most the cap, and the exchanges
// go with the plugin, free for another plugin's use.
TEST(IsolationAgentTest, HandlersOnDistinctExchangesAreCappedAndGoWithThePlugin) {
  const int attempts = kSanitized ? 3000 : 30000;
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  agent.InstallTestPlugin(
      "hflood", "register name=hflood policy=never\nready\nawait-file path=" + go +
                    " timeout_ms=600000\nflood-handler exchange=hflood.v1.h distinct count=" +
                    std::to_string(attempts) + "\nstderr-json msg=registered\nawait-file path=" +
                    agent.dir().File("leave") + " timeout_ms=600000\nexit status=0\n");
  agent.InstallTestPlugin("probe", RegisterAndReady("probe") +
                                       "await-file path=" + agent.dir().File("probe") +
                                       " timeout_ms=600000\n"
                                       "subscribe exchange=hflood.v1.h-0 topic=t\n"
                                       "subscribe exchange=hflood.v1.h-127 topic=t\n"
                                       "rpc-handler exchange=hflood.v1.h-1 method=m\n"
                                       "stderr-json msg=probed\n");
  agent.Configure({"hflood", "probe"}, "agent.plugins.log_repeat_interval_seconds = 3600\n");
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("hflood"), kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr(Registered("probe"), kStartUp)) << run.Err();
  const long idle_mib = ResidentMiB(run.pid());
  agent.dir().Write("go", "");
  ASSERT_TRUE(run.WaitForErr(PluginSaid("hflood", "registered"), 10min)) << run.Err();
  const long registered_mib = ResidentMiB(run.pid());
  agent.dir().Write("leave", "");
  ASSERT_TRUE(run.WaitForErr("[INFO] plugin resources cleaned up plugin_id=hflood.", kStartUp))
      << run.Err();
  const long left_mib = ResidentMiB(run.pid());
  agent.dir().Write("probe", "");
  ASSERT_TRUE(run.WaitForErr(PluginSaid("probe", "probed"), kStartUp)) << run.Err();
  std::cout << "  agent RSS " << idle_mib << " MiB idle, " << registered_mib << " MiB after "
            << attempts << " handler registrations on distinct exchanges, " << left_mib
            << " MiB once the plugin had gone" << std::endl;

  const auto flooded = LastStep(agent, "hflood", "flood-handler");
  ASSERT_TRUE(flooded);
  EXPECT_EQ((*flooded)["accepted"], 128) << flooded->dump();
  EXPECT_EQ((*flooded)["refused"], attempts - 128);
  EXPECT_EQ((*flooded)["refused_code"], 8);  // RESOURCE_EXHAUSTED
  EXPECT_THAT((*flooded)["refused_message"].get<std::string>(),
              HasSubstr("agent.plugin_limits.max_rpc_handlers"));
  EXPECT_EQ(CountOccurrences(run.Err(), "[WARN] plugin call refused: limit reached"), 1u)
      << run.Err();
  EXPECT_NE(
      FindRecord(run.Err(), {"[WARN] plugin call refused: limit reached", "plugin_name=hflood",
                             "limit=agent.plugin_limits.max_rpc_handlers"}),
      std::string::npos);
  // The exchanges the plugin served, the first and the last it was given, are free for any use.
  const std::string transcript = agent.VersionDir("probe") + "/testplugin.transcript";
  const auto subscribed = StepsOf(transcript, "subscribe");
  ASSERT_EQ(subscribed.size(), 2u);
  for (const auto& step : subscribed)
    EXPECT_EQ(step["code"], 0) << step.dump();
  const auto served = StepsOf(transcript, "rpc-handler");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0]["success"], true) << served[0].dump();
  if (!kSanitized) {
    EXPECT_LE(registered_mib, idle_mib + 64);
    EXPECT_LE(left_mib, idle_mib + 64);
  }
  StopsCleanlyOnSigterm(run);
}

// The agent's threads under a plugin's flood, against what each of their owners may have. The
// agent's own are held to a constant above idle, whatever the machine. gRPC's pools are held to
// the library's own sizing, by the processors the machine has (the library counts them with
// sysconf(_SC_NPROCESSORS_CONF), whatever the process's CPU affinity), so that the bounds hold on
// 2 processors and on 128; the agent keeps the ends of its calls, which come by the thousand in a
// flood, off the one pool that grows with them (see plugin_server_builder.cc).
void ExpectThreadsWithinTheirOwnersBounds(const base::testing::ThreadCensus& idle,
                                          const ThreadPeaks& peak) {
  const long processors = ::sysconf(_SC_NPROCESSORS_CONF);
  // Two plugins, each served by at most agent.plugin_limits.max_request_threads unary threads.
  constexpr long kRequestThreads = 2 * 16;
  const struct {
    const char* owner;
    long idle;
    long peak;
    long most;
  } owners[] = {
      // The flood plugin's one RPC stream, one Receive stream and few bridges, and the refusals
      // of the rest, each a task or two of the agent's at a time.
      {"the agent's own", idle.Own(), peak.own, idle.Own() + 16},
      // One thread at first, one more whenever over two closures wait, up to two a processor; it
      // keeps every thread it started.
      {"gRPC's executor", idle.Named("default-executo"), peak.Grpc("default-executo"),
       2 * processors},
      {"gRPC's resolver executor", idle.Named("resolver-execut"), peak.Grpc("resolver-execut"),
       2 * processors},
      // A processor's worth from the start, at least 2 and at most 32; a few more while every
      // one of them is busy.
      {"gRPC's event engine", idle.Named("event_engine"), peak.Grpc("event_engine"),
       std::clamp(processors, 2L, 32L) + 4},
      // A thread more whenever one goes to run due timers and none is left waiting for the next;
      // none ends. Not sized by the processors.
      {"gRPC's timers", idle.Named("grpc_global_tim") + idle.Named("timer_manager"),
       peak.Grpc("grpc_global_tim") + peak.Grpc("timer_manager"),
       idle.Named("grpc_global_tim") + idle.Named("timer_manager") + 4},
      {"the plugins' unary request threads", idle.Named("grpcpp_sync_ser"),
       peak.Grpc("grpcpp_sync_ser"), kRequestThreads},
  };
  std::cout << "  threads of the agent on " << processors << " processors (idle, peak, most):";
  for (const auto& owner : owners) {
    std::cout << "\n    " << owner.owner << ": " << owner.idle << ", " << owner.peak << ", "
              << owner.most;
    EXPECT_LE(owner.peak, owner.most)
        << owner.owner << " on " << processors << " processors; idle: " << idle.Describe();
  }
  std::cout << "\n    in all: " << idle.Total() << ", " << peak.total << std::endl;
}

TEST(IsolationAgentTest, AStreamFloodCostsBoundedThreadsAndTheOtherPluginIsAnsweredMeanwhile) {
  StreamFlood flood({});
  std::string why;
  ASSERT_TRUE(flood.Start(why)) << why;
  ASSERT_TRUE(flood.Flood(why)) << why;
  const nlohmann::json& idle = flood.idle_latency();
  const nlohmann::json& flooded = flood.flooded_latency();
  std::cout << "  the other plugin's latency p50/p99 " << idle["p50_ms"] << "/" << idle["p99_ms"]
            << " ms idle, " << flooded["p50_ms"] << "/" << flooded["p99_ms"] << " ms flooded"
            << std::endl;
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
  // How many find the 3 taken depends on how fast a join fails against how fast the plugin opens
  // the next (about 600 of 1000 here, 0 to 80 under ThreadSanitizer); the refusal itself is
  // shown by the bridge limit's own test in tests/grpc.

  ExpectThreadsWithinTheirOwnersBounds(flood.idle_threads(), flood.peak_threads());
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

// An ordered stop asked by one plugin stops another for good: the agent's calls to start its
// autostart plugins and to reconcile its autostart list are the agent's to send, and the stopping
// plugin's publication of either is refused instead of bringing the stopped plugin back.
TEST(IsolationAgentTest, APluginCannotUndoAStopWithTheAgentsAutostartEvents) {
  PluginAgent agent;
  const std::string stopped = agent.dir().File("stopped");
  agent.InstallTestPlugin("y", RegisterAndReady("y"));
  // Named to start last, once "y" runs: the autostart order breaks ties by name.
  agent.InstallTestPlugin(
      "z-stopper",
      RegisterAndReady("z-stopper") +
          "rpc-open\n"
          "rpc-request exchange=plugin.v1.control method=stop_all_ordered "
          R"(payload={"only":["y"]} timeout_ms=60000)"
          "\nawait-file path=" +
          stopped +
          " timeout_ms=120000\n"
          "publish exchange=plugin.v1.event topic=autostart.changed payload=agent.plugins\n"
          "publish exchange=plugin.v1.event topic=autostart.begin payload=all_modules_ready\n"
          "stderr-json level=info msg=stopper-published\n");
  agent.Configure({"y", "z-stopper"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("[INFO] plugins stopped in reverse order", kStartUp)) << run.Err();
  agent.dir().Write("stopped", "");
  ASSERT_TRUE(run.WaitForErr("stopper-published", kStartUp)) << run.Err();

  const auto publications =
      StepsOf(agent.VersionDir("z-stopper") + "/testplugin.transcript", "publish");
  ASSERT_EQ(publications.size(), 2u);
  for (const auto& publication : publications) {
    EXPECT_EQ(publication["code"], 7) << publication.dump();  // PERMISSION_DENIED
  }
  StopsCleanlyOnSigterm(run);
  const std::string& log = run.Err();
  EXPECT_EQ(CountOccurrences(log, "[WARN] plugin publish to an agent-owned topic refused"), 2u)
      << log;
  EXPECT_NE(FindRecord(log, {"[WARN] plugin publish to an agent-owned topic refused",
                             "plugin_name=z-stopper"}),
            std::string::npos)
      << log;
  EXPECT_EQ(CountOccurrences(log, "plugin process started plugin_id=y."), 1u) << log;
  EXPECT_EQ(log.find("trigger=\"autostart list changed\""), std::string::npos) << log;
}

// A plugin's log line and the method of its request are text of the plugin's choosing: neither
// breaks the agent's text log into a second, forged line, nor reaches a terminal as an escape, nor
// makes a record read as the agent's own or another plugin's.
TEST(IsolationAgentTest, APluginCannotForgeRecordsInTheTextLog) {
  PluginAgent agent;
  const std::string forged = "2026-01-01T00:00:00Z [ERROR] forged";
  const std::string method = "m\n" + forged + " \x1b[2J";
  agent.InstallTestPlugin(
      "forger", RegisterAndReady("forger") + "stderr-text {\"level\":\"warn\",\"msg\":\"first\\n" +
                    forged +
                    " \\u001b[31mred\",\"detail\\nkey\":\"v\\u001b\"}\n"
                    "stderr-json level=error msg=MK1 component=agent-core:plugin-manager "
                    "plugin_id=victim.AAAAAAAA plugin_name=victim\n"
                    "stderr-text {\"level\":\"error\",\"msg\":\"MK2 plugin_id=victim.AAAAAAAA\","
                    "\"x plugin_id\":\"victim.AAAAAAAA\",\"\xd1\x80lugin_name\":\"victim\","
                    "\"component\":\"grpc\",\"time\":\"2020-01-01T00:00:00Z\"}\n"
                    "rpc-open\nrpc-flood exchange=nobody.v1.here count=1 method_hex=" +
                    base::HexEncode(method) + "\nstderr-json level=info msg=forger-done\n");
  agent.Configure({"forger"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("forger-done", kStartUp)) << run.Err();
  const std::string& log = run.Err();

  EXPECT_THAT(log, Not(HasSubstr("\n" + forged))) << log;
  EXPECT_THAT(log, Not(HasSubstr("\x1b"))) << "no escape reaches the log raw";
  EXPECT_NE(FindRecord(log, {"[WARN] first\\n" + forged + " \\x1b[31mred",
                             "\"detail\\nkey\"=\"v\\x1b\"", "component=forger"}),
            std::string::npos)
      << log;
  const std::size_t mk1 = FindRecord(log, {"[ERROR] MK1 "});
  ASSERT_NE(mk1, std::string::npos) << log;
  EXPECT_EQ(mk1,
            FindRecord(log, {"[ERROR] MK1 component=forger plugin_id=forger.",
                             " plugin_name=forger ", " claimed_component=agent-core:plugin-manager",
                             " claimed_plugin_id=victim.AAAAAAAA", " claimed_plugin_name=victim"}))
      << log;
  EXPECT_THAT(log, Not(HasSubstr("component=agent-core:plugin-manager plugin_id=victim"))) << log;
  // Text of the plugin's choosing that reads like the agent's attributes is quoted, and a key that
  // only looks like one of them is written with its letters escaped.
  EXPECT_NE(FindRecord(log, {"[ERROR] \"MK2 plugin_id=victim.AAAAAAAA\" component=forger "
                             "plugin_id=forger.",
                             " \"x plugin_id\"=victim.AAAAAAAA", " \"\\u0440lugin_name\"=victim",
                             " claimed_component=grpc", " claimed_time=2020-01-01T00:00:00Z"}),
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

// The agent's log files, the one being written and those rotated, in one text.
std::string LogFiles(const std::string& dir) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

// 150 log lines of 200 KB written at once: the agent logs of them what the plugin's budget holds,
// counts the rest in one WARN, and a log of 2 x 5 MiB keeps what the agent wrote before them.
TEST(IsolationAgentTest, APluginsStandardErrorIsLoggedWithinABudget) {
  PluginAgent agent;
  constexpr int kLines = 150;
  constexpr long kLineBytes = 200000;
  agent.InstallTestPlugin("chatty",
                          "register name=chatty policy=never\nready\n"
                          "stderr-long level=info bytes=" +
                              std::to_string(kLineBytes) + " count=" + std::to_string(kLines) +
                              "\nexit status=0\n");
  agent.Configure({"chatty"});
  const std::string log_dir = agent.dir().File("log");
  agent.dir().Write("etc/belmoric-settings.conf",
                    "[agent]\nplugins = [\"chatty\"]\n"
                    "[logging]\nlevel = \"debug\"\n[[logging.outputs]]\ntype = \"stderr\"\n"
                    "[[logging.outputs]]\ntype = \"file\"\n[logging.outputs.config]\npath = \"" +
                        log_dir + "/agent.log\"\nmax_size = 5\nmax_files = 1\ncompress = false\n");
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("plugin process exited plugin_id=chatty.", kStartUp))
      << run.Err().substr(0, 20000);
  const std::string files = LogFiles(log_dir);
  StopsCleanlyOnSigterm(run);

  const std::string line_record = "[INFO] " + std::string(64, 'x');
  const std::size_t logged = CountOccurrences(files, line_record);
  std::cout << "  " << kLines << " lines of " << kLineBytes << " B: " << logged
            << " logged, the log files hold " << files.size() << " B" << std::endl;
  EXPECT_GT(logged, 0u);
  EXPECT_LE(logged * kLineBytes, 1048576u) << "the default budget of 1 MiB an interval";
  EXPECT_NE(FindRecord(files, {"plugin process started plugin_id=chatty."}), std::string::npos)
      << "what the agent logged before the flood is still there";
  const std::string& err = run.Err();
  EXPECT_EQ(CountOccurrences(err, "[WARN] plugin output over budget; records dropped"), 1u);
  EXPECT_NE(
      FindRecord(err, {"[WARN] plugin output over budget; records dropped", "plugin_name=chatty",
                       "plugin_id=chatty.", "limit=agent.plugin_limits.stderr_bytes_per_interval",
                       "dropped_records=" + std::to_string(kLines - logged) + " "}),
      std::string::npos)
      << err.substr(err.size() > 20000 ? err.size() - 20000 : 0);
}

// What the log levels drop costs a plugin none of its budget, and the report of its crash is
// written however much it wrote before: a plugin whose DEBUG chatter is not logged still has its
// ERROR logged, and one that crashes right after a flood leaves the record naming its dump. The
// ERROR is longer than a line of the chatter, and the lines of a single byte leave less of the
// budget than the crash's record takes, so that neither would fit in what a flood left over.
TEST(IsolationAgentTest, APluginsTroubleIsLoggedWhateverItWroteBefore) {
  PluginAgent agent;
  constexpr int kTinyLines = 1100;
  const std::string trouble = "real-trouble-" + std::string(1000, 't');
  agent.InstallTestPlugin("chatty",
                          "register name=chatty policy=never\nready\n"
                          "stderr-long level=debug bytes=1000 count=100\n"
                          "stderr-json level=error msg=" +
                              trouble +
                              "\n"
                              "stderr-long level=info bytes=1000 count=100\n"
                              "stderr-long level=info bytes=1 count=" +
                              std::to_string(kTinyLines) +
                              "\n"
                              "stderr-text panic: after the flood\n"
                              "stderr-text goroutine 1 [running]:\n"
                              "exit status=2\n");
  // At INFO, with one component's entry at DEBUG: DEBUG records enter the chain, and the
  // plugin's are dropped by its own level.
  agent.Configure(
      {"chatty"}, "agent.plugin_limits.stderr_bytes_per_interval = 16384\n",
      "level = \"info\"\n[logging.components]\n\"agent-core:nothing-here\" = \"debug\"\n");
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("[WARN] plugin output over budget; records dropped", kStartUp))
      << run.Err().substr(0, 20000);
  StopsCleanlyOnSigterm(run);
  const std::string& log = run.Err();

  EXPECT_NE(FindRecord(log, {"[ERROR] " + trouble + " component=chatty plugin_id=chatty."}),
            std::string::npos)
      << log.substr(0, 20000);
  const std::size_t logged = CountOccurrences(log, std::string(1000, 'x'));
  EXPECT_GT(logged, 0u);
  EXPECT_LT(logged, 16u) << "the lines of 1000 B that 16 KiB holds beside the ERROR";
  const std::size_t tiny = CountOccurrences(log, "[INFO] x component=chatty");
  EXPECT_LT(tiny, static_cast<std::size_t>(kTinyLines));
  EXPECT_NE(FindRecord(log, {"[ERROR] plugin crashed component=chatty plugin_id=chatty.",
                             "dump_path=" + agent.LogDir() + "/crash-dumps/chatty-"}),
            std::string::npos)
      << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  EXPECT_NE(FindRecord(
                log, {"[WARN] plugin output over budget; records dropped", "plugin_name=chatty",
                      "dropped_records=" + std::to_string(100 - logged + kTinyLines - tiny) + " "}),
            std::string::npos)
      << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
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
  agent.Configure({"flooder"}, "agent.plugins.log_repeat_interval_seconds = 8\n",
                  "level = \"info\"\n");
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
