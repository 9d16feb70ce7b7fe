// The scheduler inside the real program: a schedules document arrives through configuration sync,
// its jobs fire on the wall clock, and each command starts the on-demand plugin "probe" and
// reaches it; the last-fired times outlive a restart through the key-value store.
#include "tests/scheduler_agent/scheduler_agent.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base64.h"
#include "proto/config/config_sync.pb.h"

namespace belmoric::tests::scheduler_agent {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::FindRecord;
using plugin_runtime::kShutdown;
using plugin_runtime::kStartUp;
using plugin_runtime::Recorded;
using plugin_runtime::RecordedPayload;
using plugin_runtime::WaitForJsonLines;
using std::chrono::system_clock;

TEST_F(SchedulerAgentTest, PushedSchedulesReachTheProbeAndAMissedOneIsCaughtUpAfterARestart) {
  agent_.dir().Write("store/.keep", "");
  const std::string messages = agent_.dir().File("messages-1.jsonl");
  const std::string push = agent_.dir().File("push.bin");
  const std::string go = agent_.dir().File("go");
  const std::string requests = agent_.dir().File("probe-1.jsonl");
  InstallDatabase(messages, "await-file path=" + go +
                                " timeout_ms=120000\n"
                                "publish-file exchange=config.v1.sync topic=agent.schedules path=" +
                                push + "\n");
  InstallProbe(requests, agent_.dir().File("probe-1-done"));

  system_clock::time_point missed_at;
  {
    AgentProcess run = agent_.Serve();
    ASSERT_TRUE(run.WaitForErr("schedule config sync initialized", kStartUp)) << run.Err();

    // The instants are read now, once the agent is up: "once" two seconds ahead, and "missed"
    // late enough to be still ahead when this run ends, so that it comes due while the agent is
    // down.
    const auto now = system_clock::now();
    missed_at = now + 8s;
    const nlohmann::json document = {{"schedules",
                                      {{{"schedule_id", "every"},
                                        {"plugin_name", "probe"},
                                        {"action", "run"},
                                        {"cron", "@every 1s"},
                                        {"timezone", "UTC"},
                                        {"enabled", true}},
                                       OneTime("missed", missed_at, /*catch_up=*/true),
                                       [&] {
                                         auto once = OneTime("once", now + 2s, /*catch_up=*/false);
                                         once["payload"] = base::EncodeBase64("once");
                                         return once;
                                       }()}}};
    agent_.dir().Write("push.bin", PushBytes(1, document.dump()));
    agent_.dir().Write("go", "");

    auto lines = WaitForJsonLines(
        messages, [](const auto& lines) { return !Recorded(lines, "config.v1.ack").empty(); },
        kStartUp);
    auto acks = Recorded(lines, "config.v1.ack");
    ASSERT_EQ(acks.size(), 1u) << run.Err();
    config::v1::ConfigSyncAck ack;
    ASSERT_TRUE(ack.ParseFromString(RecordedPayload(acks[0])));
    EXPECT_EQ(ack.config_type(), kSchedules);
    EXPECT_EQ(ack.result(), config::v1::SYNC_RESULT_APPLIED) << ack.error_message();
    EXPECT_EQ(ack.version(), 1u);

    const auto commands = WaitForJsonLines(
        requests,
        [](const auto& lines) {
          return CommandsOf(lines, "every").size() >= 2 && !CommandsOf(lines, "once").empty();
        },
        kStartUp);
    agent_.dir().Write("probe-1-done", "");
    // The scheduler stops at SIGTERM, before "missed" is due.
    ASSERT_LT(system_clock::now(), missed_at) << "the first run outlasted the missed schedule";
    Stop(run);

    ASSERT_GE(CommandsOf(commands, "every").size(), 2u) << run.Err();
    const auto once = CommandsOf(commands, "once");
    ASSERT_EQ(once.size(), 1u) << run.Err();
    EXPECT_EQ(once[0]["payload_hex"], "6f6e6365");  // "once"
    EXPECT_TRUE(CommandsOf(commands, "missed").empty());
    for (const auto& command : commands)
      ExpectScheduledCommand(command);
    // The probe was not running before the first command: the runtime started it on demand.
    EXPECT_NE(FindRecord(run.Err(), {"plugin registered", "probe"}), std::string::npos)
        << run.Err();

    // SIGTERM stored the final state: "once" fired, "missed" waits, "every" has fired.
    const std::size_t stopping = FindRecord(run.Err(), {"stopping scheduler module"});
    ASSERT_NE(stopping, std::string::npos) << run.Err();
    EXPECT_NE(run.Err().find("final runtime state persisted", stopping), std::string::npos)
        << run.Err();
    auto rows = StoredRows(KvFile());
    EXPECT_EQ(rows["once"]["status"], "fired");
    EXPECT_EQ(rows["once"]["last_fired_at"], once[0]["metadata"]["bus_timestamp"]);
    EXPECT_EQ(rows["every"]["status"], "active");
    EXPECT_TRUE(rows["every"].contains("last_fired_at")) << rows["every"].dump();
    EXPECT_EQ(rows["missed"]["status"], "active");
    EXPECT_FALSE(rows["missed"].contains("last_fired_at")) << rows["missed"].dump();
  }

  // "missed" comes due while no agent runs.
  std::this_thread::sleep_until(missed_at + 1s);

  const std::string again = agent_.dir().File("messages-2.jsonl");
  const std::string requests2 = agent_.dir().File("probe-2.jsonl");
  InstallDatabase(again, "");
  InstallProbe(requests2, agent_.dir().File("probe-2-done"));
  AgentProcess run = agent_.Serve();
  // The stored document is in force again; "missed" is caught up once, and later firings of
  // "every" show that no second catch-up follows.
  const auto commands = WaitForJsonLines(
      requests2,
      [](const auto& lines) {
        return !CommandsOf(lines, "missed").empty() && CommandsOf(lines, "every").size() >= 3;
      },
      kStartUp);
  const auto events = Recorded(
      WaitForJsonLines(
          again,
          [](const auto& lines) { return Recorded(lines, "scheduler.v1.event").size() >= 2; },
          kStartUp),
      "scheduler.v1.event");
  agent_.dir().Write("probe-2-done", "");
  Stop(run);

  const auto missed = CommandsOf(commands, "missed");
  ASSERT_EQ(missed.size(), 1u) << run.Err();
  ExpectScheduledCommand(missed[0]);
  EXPECT_TRUE(CommandsOf(commands, "once").empty()) << "a fired one-time schedule fires no more";
  std::vector<nlohmann::json> catch_ups;
  for (const auto& event : events) {
    const auto fired = nlohmann::json::parse(RecordedPayload(event));
    EXPECT_EQ(event["topic"], "schedule.fired");
    if (fired["schedule_id"] == "missed") catch_ups.push_back(fired);
  }
  ASSERT_EQ(catch_ups.size(), 1u);
  EXPECT_EQ(catch_ups[0]["source"], "catch_up");
  EXPECT_EQ(catch_ups[0]["fired_at"], missed[0]["metadata"]["bus_timestamp"]);
  auto rows = StoredRows(KvFile());
  EXPECT_EQ(rows["missed"]["status"], "fired");
  EXPECT_EQ(rows["missed"]["last_fired_at"], missed[0]["metadata"]["bus_timestamp"]);
}

// One-time schedules fire while the "database" is away, so the store of their state fails; the
// next instance serves again, and the agent is then killed before it could store anything at its
// stop. The next run finds both schedules fired: the one with catch-up does not fire again, the one
// without is not reported "expired".
TEST_F(SchedulerAgentTest, AStateStoreThatFailedIsDoneWhenTheDatabaseReturns) {
  agent_.dir().Write("store/.keep", "");
  const std::string registration = "register name=database policy=always restart_delay=1\n";
  const std::string serve = "store-serve state=" + StoreFile() + " kv=" + KvFile() + "\n";
  const auto await = [&](const std::string& name) {
    return "await-file path=" + agent_.dir().File(name) + " timeout_ms=120000\n";
  };
  agent_.InstallTestPlugin(
      "database", registration + serve + "record path=" + agent_.dir().File("messages-1.jsonl") +
                      "\nsubscribe exchange=config.v1.ack topic=agent.\nready\n" +
                      await("go-push") +
                      "publish-file exchange=config.v1.sync topic=agent.schedules path=" +
                      agent_.dir().File("push.bin") + "\n" + await("go-exit") + "exit status=3\n");
  InstallProbe(agent_.dir().File("probe-1.jsonl"), agent_.dir().File("probe-1-done"));
  {
    AgentProcess run = agent_.Serve();
    ASSERT_TRUE(run.WaitForErr("schedule config sync initialized", kStartUp)) << run.Err();
    const auto run_at = system_clock::now() + 8s;
    const nlohmann::json document = {
        {"schedules",
         {OneTime("again", run_at, /*catch_up=*/true), OneTime("plain", run_at, false)}}};
    agent_.dir().Write("push.bin", PushBytes(1, document.dump()));
    agent_.dir().Write("go-push", "");
    const auto lines = WaitForJsonLines(
        agent_.dir().File("messages-1.jsonl"),
        [](const auto& lines) { return !Recorded(lines, "config.v1.ack").empty(); }, kStartUp);
    ASSERT_FALSE(Recorded(lines, "config.v1.ack").empty()) << run.Err();

    // The next instance registers at once but serves only once both schedules have fired.
    const std::string next = agent_.dir().Write(
        "next.script", registration + await("go-serve") + serve + "record path=" +
                           agent_.dir().File("messages-2.jsonl") + "\nready\nhold\n");
    std::filesystem::rename(next, agent_.VersionDir("database") + "/testplugin.script");
    agent_.dir().Write("go-exit", "");
    // Its stream is gone by the time its exit is recorded: no store after that reaches it.
    ASSERT_TRUE(run.CollectUntil(
        [&] {
          return FindRecord(run.Err(), {"plugin process exited", "plugin_id=database."}) !=
                 std::string::npos;
        },
        kStartUp))
        << run.Err();
    ASSERT_LT(system_clock::now(), run_at) << "the first instance outlasted the schedules";
    ASSERT_TRUE(run.WaitForErrCount("runtime state store requested", 2, kStartUp)) << run.Err();
    ASSERT_TRUE(run.WaitForErr("schedule runtime state not persisted", kStartUp)) << run.Err();
    agent_.dir().Write("go-serve", "");

    std::map<std::string, nlohmann::json> rows;
    run.CollectUntil(
        [&] {
          rows = StoredRows(KvFile());
          return rows["again"].value("status", "") == "fired" &&
                 rows["plain"].value("status", "") == "fired";
        },
        kStartUp);
    EXPECT_EQ(rows["again"]["status"], "fired") << run.Err();
    EXPECT_EQ(rows["plain"]["status"], "fired") << run.Err();
    // Killed: no store at the stop covers for the one that failed.
    agent_.dir().Write("probe-1-done", "");
    ASSERT_TRUE(run.Signal(SIGKILL));
    ASSERT_TRUE(run.WaitForExit(kShutdown));
  }

  InstallDatabase(agent_.dir().File("messages-3.jsonl"), "");
  InstallProbe(agent_.dir().File("probe-2.jsonl"), agent_.dir().File("probe-2-done"));
  AgentProcess run = agent_.Serve();
  ASSERT_TRUE(run.WaitForErr("schedule config sync initialized", kStartUp)) << run.Err();
  agent_.dir().Write("probe-2-done", "");
  Stop(run);
  EXPECT_EQ(FindRecord(run.Err(), {"catch-up firing", "again"}), std::string::npos) << run.Err();
  auto rows = StoredRows(KvFile());
  EXPECT_EQ(rows["again"]["status"], "fired");
  EXPECT_EQ(rows["plain"]["status"], "fired");
  EXPECT_TRUE(rows["plain"].contains("last_fired_at")) << rows["plain"].dump();
}

}  // namespace
}  // namespace belmoric::tests::scheduler_agent
