// The scheduler in the real program under libfaketime, whose offset the tests move: a run that was
// stored is a fact that a clock behind it at the next start does not undo, and a firing whose
// state the stopped "database" could not take is not fired again by the next agent.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/rfc3339.h"
#include "tests/scheduler_agent/scheduler_agent.h"

namespace belmoric::tests::scheduler_agent {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::FindRecord;
using plugin_runtime::JsonLines;
using plugin_runtime::kStartUp;
using plugin_runtime::Recorded;
using plugin_runtime::WaitForJsonLines;
using std::chrono::system_clock;

constexpr char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
// Where the agent keeps the state writes that its store did not take.
constexpr char kPendingState[] = "data/schedule-state-pending.json";

system_clock::time_point Instant(const nlohmann::json& text) {
  auto parsed = base::ParseRFC3339(text.is_string() ? text.get<std::string>() : "");
  EXPECT_TRUE(parsed) << text.dump();
  return parsed.value_or(system_clock::time_point{});
}

// A command of `schedule_id` that fired at `at` or later.
bool FiredSince(const std::vector<nlohmann::json>& commands, const std::string& schedule_id,
                system_clock::time_point at) {
  for (const auto& command : CommandsOf(commands, schedule_id)) {
    if (Instant(command["metadata"]["bus_timestamp"]) >= at) return true;
  }
  return false;
}

// A whole minute far enough ahead that nothing is due before the test moves the clock there.
system_clock::time_point AMinuteAhead() {
  return std::chrono::ceil<std::chrono::minutes>(system_clock::now() + 10min);
}

// A repeating schedule every day at the time of day of `at`, a whole minute.
nlohmann::json DailyAt(const std::string& id, system_clock::time_point at) {
  const std::chrono::hh_mm_ss time_of_day(at - std::chrono::floor<std::chrono::days>(at));
  return Repeating(
      id, fmt::format("{} {} * * *", time_of_day.minutes().count(), time_of_day.hours().count()));
}

class ClockAgentTest : public SchedulerAgentTest {
 protected:
  void SetUp() override {
    SchedulerAgentTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(kFakeTimeLibrary))
        << "libfaketime is missing: run scripts/install-deps.sh";
    agent_.dir().Write("store/.keep", "");
    SetClock(system_clock::now());
  }

  // The agent's (and its plugins') wall clock reads `at` now, and runs on from there.
  void SetClock(system_clock::time_point at) {
    const auto offset = std::chrono::round<std::chrono::seconds>(at - system_clock::now());
    // Replaced whole: a reader of a half-written file would take the real time for a moment.
    const std::string written =
        agent_.dir().Write("faketime.next", fmt::format("{:+d}\n", offset.count()));
    std::filesystem::rename(written, ClockFile());
  }
  std::string ClockFile() const { return agent_.dir().File("faketime"); }

  // The database runs off libfaketime, for a test that stops it: every process under the library
  // shares one lock around its stat calls, and a database stopped while it held that lock would
  // hold up the agent's own file operations until it went on.
  void RunTheDatabaseOffTheFakeClock() {
    std::filesystem::remove(agent_.VersionDir("database") + "/plugin");
    agent_.dir().Write("plugins/database/1.0.0/plugin",
                       "#!/bin/bash\nunset LD_PRELOAD FAKETIME_SHARED\nexec -a \"$0\" " +
                           plugin_runtime::PluginAgent::TestPluginPath() + "\n",
                       0755);
  }

  AgentProcess Serve() const {
    return agent_.Serve({"/usr/bin/env", std::string("LD_PRELOAD=") + kFakeTimeLibrary,
                         "FAKETIME_TIMESTAMP_FILE=" + ClockFile(), "FAKETIME_DONT_FAKE_MONOTONIC=1",
                         "FAKETIME_NO_CACHE=1",
                         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1"});
  }

  // The "database" of the first run, which pushes push.bin once the test writes "go", then takes
  // the steps `after_push`; it writes its pid to `report`.
  void InstallPushingDatabase(const std::string& messages, const std::string& report = "",
                              const std::string& after_push = "") {
    InstallDatabase(messages, (report.empty() ? "" : "report path=" + report + "\n") +
                                  "await-file path=" + agent_.dir().File("go") +
                                  " timeout_ms=120000\n"
                                  "publish-file exchange=config.v1.sync topic=agent.schedules "
                                  "path=" +
                                  agent_.dir().File("push.bin") + "\n" + after_push);
  }

  // Where the plugins of the first run record: the database its messages, the probe its requests.
  struct FirstRun {
    std::string messages;
    std::string requests;
  };
  // The plugins of the first run: the pushing database, with `report` and `after_push` as there,
  // and the probe.
  FirstRun InstallTheFirstRun(const std::string& report = "", const std::string& after_push = "") {
    FirstRun first{.messages = agent_.dir().File("messages-1.jsonl"),
                   .requests = agent_.dir().File("probe-1.jsonl")};
    InstallPushingDatabase(first.messages, report, after_push);
    InstallProbe(first.requests, agent_.dir().File("probe-1-done"));
    return first;
  }

  // Pushes `document` through the pushing database and waits until it is applied.
  void PushAndWaitForTheAck(AgentProcess& run, const nlohmann::json& document,
                            const std::string& messages) {
    agent_.dir().Write("push.bin", PushBytes(1, document.dump()));
    agent_.dir().Write("go", "");
    const auto lines = WaitForJsonLines(
        run, messages, [](const auto& lines) { return !Recorded(lines, "config.v1.ack").empty(); },
        kStartUp);
    ASSERT_EQ(Recorded(lines, "config.v1.ack").size(), 1u) << run.Err();
  }

  // Pushes "once", a one-time schedule with catch-up at `at`, a whole second ten minutes ahead,
  // and sees it stored as "active".
  void PushAOneTimeScheduleAhead(AgentProcess& run, const std::string& messages,
                                 system_clock::time_point& at) {
    at = std::chrono::ceil<std::chrono::seconds>(system_clock::now() + 10min);
    ASSERT_NO_FATAL_FAILURE(PushAndWaitForTheAck(
        run, {{"schedules", {OneTime("once", at, /*catch_up=*/true)}}}, messages));
    EXPECT_EQ(StoredRows(KvFile())["once"]["status"], "active");
  }

  // The next agent, on a "database" that serves, starts a minute past `at`, when a run of "once"
  // that it did not know of would be caught up at its first apply: "once" does not run again, and
  // is stored "fired" at `fired_at`, with nothing left waiting in the data directory.
  void ExpectTheNextAgentRunsItNoMore(system_clock::time_point at, const std::string& fired_at) {
    SetClock(at + 1min);
    const std::string requests = agent_.dir().File("probe-2.jsonl");
    InstallDatabase(agent_.dir().File("messages-2.jsonl"), "");
    InstallProbe(requests, agent_.dir().File("probe-2-done"));
    AgentProcess run = Serve();
    ASSERT_TRUE(run.WaitForErr("schedule config sync initialized", kStartUp)) << run.Err();
    agent_.dir().Write("probe-2-done", "");
    Stop(run);
    EXPECT_EQ(FindRecord(run.Err(), {"schedule fired", "schedule_id=once"}), std::string::npos)
        << run.Err();
    EXPECT_TRUE(CommandsOf(JsonLines(requests), "once").empty());
    auto rows = StoredRows(KvFile());
    EXPECT_EQ(rows["once"]["status"], "fired");
    EXPECT_EQ(rows["once"]["last_fired_at"], fired_at);
    EXPECT_FALSE(std::filesystem::exists(agent_.dir().File(kPendingState)));
  }
};

// A one-time schedule and a daily one at a fixed time ran at T and were stored; the next agent
// starts ten minutes before T (a correction, well within three hours). Neither waits for T again:
// when the clock then passes T, neither runs, while a schedule every second goes on.
TEST_F(ClockAgentTest, StoredRunsAreNotRepeatedAfterARestartWithTheClockBehindThem) {
  const auto [messages, requests] = InstallTheFirstRun();

  system_clock::time_point at;
  {
    AgentProcess run = Serve();
    ASSERT_TRUE(run.WaitForErr("schedule config sync initialized", kStartUp)) << run.Err();
    at = AMinuteAhead();
    const nlohmann::json document = {{"schedules",
                                      {OneTime("once", at, /*catch_up=*/false),
                                       DailyAt("daily", at), Repeating("tick", "@every 1s")}}};
    ASSERT_NO_FATAL_FAILURE(PushAndWaitForTheAck(run, document, messages));
    SetClock(at - 3s);
    const auto commands = WaitForJsonLines(
        run, requests,
        [](const auto& lines) {
          return !CommandsOf(lines, "once").empty() && !CommandsOf(lines, "daily").empty();
        },
        kStartUp);
    agent_.dir().Write("probe-1-done", "");
    Stop(run);
    for (const char* id : {"once", "daily"}) {
      SCOPED_TRACE(id);
      const auto fired = CommandsOf(commands, id);
      ASSERT_EQ(fired.size(), 1u) << run.Err();
      EXPECT_EQ(fired[0]["metadata"]["bus_timestamp"], UTCText(at));
    }
    auto rows = StoredRows(KvFile());
    EXPECT_EQ(rows["once"]["status"], "fired");
    EXPECT_EQ(rows["once"]["last_fired_at"], UTCText(at));
    EXPECT_EQ(rows["daily"]["last_fired_at"], UTCText(at));
  }

  SetClock(at - 10min);
  const std::string requests2 = agent_.dir().File("probe-2.jsonl");
  InstallDatabase(agent_.dir().File("messages-2.jsonl"), "");
  InstallProbe(requests2, agent_.dir().File("probe-2-done"));
  AgentProcess run = Serve();
  // The first apply has stored the state by then.
  ASSERT_TRUE(run.WaitForErr("schedule config sync initialized", kStartUp)) << run.Err();
  auto rows = StoredRows(KvFile());
  EXPECT_EQ(rows["once"]["status"], "fired") << rows["once"].dump();
  EXPECT_FALSE(rows["once"].contains("next_fire_at")) << rows["once"].dump();
  EXPECT_EQ(UTCText(Instant(rows["daily"]["next_fire_at"])), UTCText(at + 24h))
      << rows["daily"].dump();

  // A job still waiting for T would run at once as the clock passes it.
  SetClock(at + 5s);
  const auto commands = WaitForJsonLines(
      run, requests2, [&](const auto& lines) { return FiredSince(lines, "tick", at + 7s); },
      kStartUp);
  agent_.dir().Write("probe-2-done", "");
  Stop(run);
  ASSERT_TRUE(FiredSince(commands, "tick", at + 7s)) << run.Err();
  for (const char* id : {"once", "daily"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(FindRecord(run.Err(), {"schedule fired", std::string("schedule_id=") + id}),
              std::string::npos)
        << run.Err();
    EXPECT_TRUE(CommandsOf(commands, id).empty());
  }
}

// A one-time schedule with catch-up fires while the "database" is stopped (SIGSTOP), so the store
// of its state times out, and the agent is stopped before the database comes back: its final store
// times out too. The next agent, on a database that serves again and still holds the schedule as
// "active" and never run, takes the run from the data directory and does not catch it up.
TEST_F(ClockAgentTest, ARunTheStoppedDatabaseDidNotTakeIsNotCaughtUpByTheNextAgent) {
  const std::string report = agent_.dir().File("database-1.json");
  const auto [messages, requests] = InstallTheFirstRun(report);
  RunTheDatabaseOffTheFakeClock();

  std::string fired_at;
  system_clock::time_point at;
  {
    AgentProcess run = Serve();
    ASSERT_TRUE(run.WaitForErr("schedule config sync initialized", kStartUp)) << run.Err();
    ASSERT_NO_FATAL_FAILURE(PushAOneTimeScheduleAhead(run, messages, at));

    std::ifstream in(report);
    const auto snapshot = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    const pid_t database = snapshot.is_object() ? snapshot.value("pid", 0) : 0;
    ASSERT_GT(database, 0) << snapshot.dump();
    ASSERT_EQ(::kill(database, SIGSTOP), 0);
    SetClock(at - 2s);
    const auto commands = WaitForJsonLines(
        run, requests, [](const auto& lines) { return !CommandsOf(lines, "once").empty(); },
        kStartUp);
    ASSERT_EQ(CommandsOf(commands, "once").size(), 1u) << run.Err();
    fired_at = CommandsOf(commands, "once")[0]["metadata"]["bus_timestamp"];
    ASSERT_TRUE(run.WaitForErr("schedule runtime state not persisted", kStartUp)) << run.Err();
    agent_.dir().Write("probe-1-done", "");
    Stop(run);
    // The stop's own store timed out as well: the stopped database took nothing.
    EXPECT_GE(plugin_runtime::CountOccurrences(run.Err(), "schedule runtime state not persisted"),
              2u)
        << run.Err();
  }
  auto rows = StoredRows(KvFile());
  EXPECT_EQ(rows["once"]["status"], "active");
  EXPECT_FALSE(rows["once"].contains("last_fired_at")) << rows["once"].dump();
  EXPECT_TRUE(std::filesystem::exists(agent_.dir().File(kPendingState)));

  ExpectTheNextAgentRunsItNoMore(at, fired_at);
}

// A one-time schedule and a daily one, both with catch-up, ran at T and were stored. The next agent
// starts a minute after T on a "database" that refuses the state's "get" twice, when it is first
// ready and at the first apply, but takes every "set": the agent neither runs them again nor
// overwrites the stored runs with a state that does not know them, and reads the state on a try
// of its own.
TEST_F(ClockAgentTest, AStateTheStoreCouldNotGiveAtStartIsNeitherOverwrittenNorCaughtUp) {
  const auto [messages, requests] = InstallTheFirstRun();

  system_clock::time_point at;
  {
    AgentProcess run = Serve();
    ASSERT_TRUE(run.WaitForErr("schedule config sync initialized", kStartUp)) << run.Err();
    at = AMinuteAhead();
    nlohmann::json daily = DailyAt("daily", at);
    daily["catch_up"] = true;
    ASSERT_NO_FATAL_FAILURE(PushAndWaitForTheAck(
        run, {{"schedules", {OneTime("once", at, /*catch_up=*/true), daily}}}, messages));
    SetClock(at - 3s);
    // The daily schedule never ran: it is caught up at the apply, then runs at T.
    const auto commands = WaitForJsonLines(
        run, requests,
        [&](const auto& lines) {
          return !CommandsOf(lines, "once").empty() && FiredSince(lines, "daily", at);
        },
        kStartUp);
    agent_.dir().Write("probe-1-done", "");
    Stop(run);
    ASSERT_EQ(CommandsOf(commands, "once").size(), 1u) << run.Err();
    ASSERT_TRUE(FiredSince(commands, "daily", at)) << run.Err();
    auto rows = StoredRows(KvFile());
    ASSERT_EQ(rows["once"]["last_fired_at"], UTCText(at));
    ASSERT_EQ(rows["daily"]["last_fired_at"], UTCText(at));
  }

  SetClock(at + 1min);
  const std::string requests2 = agent_.dir().File("probe-2.jsonl");
  Install("database", "register name=database\nstore-serve state=" + StoreFile() +
                          " kv=" + KvFile() +
                          "\nkv-misbehave method=get refuse=database_is_starting times=2\n"
                          "record path=" +
                          agent_.dir().File("messages-2.jsonl") + "\nready\nhold\n");
  InstallProbe(requests2, agent_.dir().File("probe-2-done"));
  AgentProcess run = Serve();
  ASSERT_TRUE(run.WaitForErr("schedule config sync initialized", kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr("runtime state persisted to KV store", kStartUp)) << run.Err();
  agent_.dir().Write("probe-2-done", "");
  Stop(run);
  EXPECT_GE(plugin_runtime::CountOccurrences(run.Err(), "failed to load runtime state"), 2u)
      << run.Err();
  for (const char* id : {"once", "daily"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(FindRecord(run.Err(), {"schedule fired", std::string("schedule_id=") + id}),
              std::string::npos)
        << run.Err();
  }
  EXPECT_TRUE(JsonLines(requests2).empty());
  auto rows = StoredRows(KvFile());
  EXPECT_EQ(rows["once"]["status"], "fired");
  EXPECT_EQ(rows["once"]["last_fired_at"], UTCText(at));
  EXPECT_EQ(rows["daily"]["last_fired_at"], UTCText(at));
}

// A one-time schedule with catch-up fires while the "database" answers no "set"; the agent is
// killed (SIGKILL) once the command has reached the probe, before the store's time-out. The next
// agent, on a database that serves and holds the schedule as "active" and never run, does not run
// it again: the run was in the data directory before the command went out.
TEST_F(ClockAgentTest, ARunIsNotRunAgainAfterAKillBeforeItsStateWasStored) {
  const std::string silenced = agent_.dir().File("silenced.json");
  const auto [messages, requests] =
      InstallTheFirstRun("", "await-file path=" + agent_.dir().File("go-silent") +
                                 " timeout_ms=120000\nkv-misbehave method=set silent\n"
                                 "report path=" +
                                 silenced + "\n");

  std::string fired_at;
  system_clock::time_point at;
  {
    AgentProcess run = Serve();
    ASSERT_TRUE(run.WaitForErr("schedule config sync initialized", kStartUp)) << run.Err();
    ASSERT_NO_FATAL_FAILURE(PushAOneTimeScheduleAhead(run, messages, at));
    agent_.dir().Write("go-silent", "");
    ASSERT_TRUE(run.CollectUntil([&] { return std::filesystem::exists(silenced); }, kStartUp))
        << run.Err();
    SetClock(at - 2s);
    const auto commands = WaitForJsonLines(
        run, requests, [](const auto& lines) { return !CommandsOf(lines, "once").empty(); },
        kStartUp);
    ASSERT_EQ(CommandsOf(commands, "once").size(), 1u) << run.Err();
    fired_at = CommandsOf(commands, "once")[0]["metadata"]["bus_timestamp"];
    agent_.dir().Write("probe-1-done", "");
    ASSERT_TRUE(run.Signal(SIGKILL));
    ASSERT_TRUE(run.WaitForExit(plugin_runtime::kShutdown));
    EXPECT_EQ(FindRecord(run.Err(), {"schedule runtime state not persisted"}), std::string::npos)
        << "the store timed out before the kill: " << run.Err();
  }
  auto rows = StoredRows(KvFile());
  EXPECT_EQ(rows["once"]["status"], "active");
  EXPECT_FALSE(rows["once"].contains("last_fired_at")) << rows["once"].dump();

  ExpectTheNextAgentRunsItNoMore(at, fired_at);
}

}  // namespace
}  // namespace belmoric::tests::scheduler_agent
