#include "internal/modules/scheduler/scheduler_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/rfc3339.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/simulated_wall_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/core/exchanges.h"
#include "internal/cron/testing/zone_file.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/scheduler/testing/fake_kv.h"
#include "plugin-sdk/sdk/configsync/compute_hash.h"
#include "tests/fakedb/fake_db.h"

namespace belmoric::scheduler {
namespace {

using namespace std::chrono_literals;
using config::v1::ConfigSyncAck;
using config::v1::SyncResult;
using logging::testing::AttrText;

constexpr std::string_view kType = "agent.schedules";

std::string PushBytes(std::uint64_t version, std::string_view document) {
  config::v1::ConfigSyncPush push;
  push.set_config_type(std::string(kType));
  push.set_version(version);
  push.set_desired_config(std::string(document));
  push.set_content_hash(configsync::ComputeHash(document).value_or(""));
  return push.SerializeAsString();
}

// The module on the real bus, the fake "database" configuration store and key-value store, the
// subscribers of commands and events, and a wall clock that moves only with the test.
class SchedulerModuleTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  void SetUp() override {
    // The data directory, where the state writes that the store did not take are kept.
    dir_.Write("belmoric.conf", "database.db_file_path = " + dir_.File("data/db") + "\n");
    ASSERT_TRUE(config::LoadAgent(dir_.File("belmoric.conf")));
    ASSERT_TRUE(config::SetAgentVersion("1.2.3"));
    ASSERT_TRUE(db_->Serve(*bus_));
    ASSERT_TRUE(kv_.Serve(*bus_));
    acks_ = *bus_->Subscribe(std::string(configsync::kAckExchange), {});
    commands_ = *bus_->Subscribe(std::string(core::kApiOnDemandExchange), {});
    events_ = *bus_->Subscribe(std::string(core::kSchedulerEventExchange), {});
  }
  void TearDown() override {
    kv_.Release();
    db_->Stop();
    EXPECT_TRUE(module_->Stop());
  }

  void StartAndReady() {
    ASSERT_TRUE(
        module_->Start(base::Context::Background(), module_->Name(), bus_, nullptr, nullptr));
    ASSERT_TRUE(db_->PublishReady(*bus_));
    ASSERT_TRUE(records_->WaitFor("schedule config sync initialized"));
  }
  void Push(std::uint64_t version, std::string_view document) {
    ASSERT_TRUE(bus_->Publish(std::string(configsync::kSyncExchange), std::string(kType),
                              "backend-relay", {}, PushBytes(version, document)));
  }
  ConfigSyncAck NextAck(std::uint64_t version, SyncResult result) {
    auto frame = module::testing::NextFrame(*acks_, 10s);
    EXPECT_TRUE(frame);
    if (!frame) return {};
    ConfigSyncAck ack;
    EXPECT_TRUE(ack.ParseFromString(frame->envelope.payload()));
    EXPECT_EQ(ack.version(), version);
    EXPECT_EQ(ack.result(), result) << ack.error_message();
    return ack;
  }
  // The commands queued so far as "topic|source|schedule_id|bus_timestamp|payload".
  std::vector<std::string> Commands() {
    std::vector<std::string> taken;
    while (auto message = commands_->TryRecv()) {
      auto frame = bus::v1::ParseFrame(*message);
      EXPECT_TRUE(frame);
      if (!frame) break;
      const auto& metadata = frame->envelope.metadata();
      EXPECT_EQ(metadata.at("bus_source"), kModuleName);
      taken.push_back(frame->topic + "|" + frame->envelope.source() + "|" +
                      metadata.at("schedule_id") + "|" + metadata.at("bus_timestamp") + "|" +
                      frame->envelope.payload());
    }
    return taken;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> taken;
    while (auto message = events_->TryRecv()) {
      auto frame = bus::v1::ParseFrame(*message);
      EXPECT_TRUE(frame);
      if (!frame) break;
      EXPECT_EQ(frame->topic, "schedule.fired");
      EXPECT_EQ(frame->envelope.source(), kModuleName);
      taken.push_back(frame->envelope.payload());
    }
    return taken;
  }
  // Steps of one second, each once the cron scheduler waits for its next second.
  void AdvanceSeconds(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 1s)) << "at second " << i;
      Advance(1s);
    }
  }
  bool WaitForRecords(std::string_view message, std::size_t count) {
    return records_->WaitUntil([&](const std::vector<logging::Record>& records) {
      return static_cast<std::size_t>(
                 std::ranges::count(records, message, &logging::Record::message)) >= count;
    });
  }
  // Blocks until `count` firings have asked for their store: the last thing a firing does, after
  // its record, its command and its event, so no request of theirs can come later.
  bool WaitForStoreRequests(std::size_t count) {
    return WaitForRecords("runtime state store requested", count);
  }

  // Two one-time schedules applied and stored, then fired one after the other while the database
  // cannot store their state: three sets in all, the last two refused.
  void FireTwoWhileTheStoreFails() {
    StartAndReady();
    Push(1, R"({"schedules":[)"
            R"({"schedule_id":"again","plugin_name":"probe","action":"scan",)"
            R"("run_at":"2026-12-14T13:31:00Z","enabled":true,"catch_up":true},)"
            R"({"schedule_id":"plain","plugin_name":"probe","action":"scan",)"
            R"("run_at":"2026-12-14T13:31:30Z","enabled":true}]})");
    NextAck(1, config::v1::SYNC_RESULT_APPLIED);
    ASSERT_TRUE(kv_.WaitForSets(1));
    kv_.FailSets("database unavailable");
    // One firing, and its one store, at a time: each has failed once its warning is out.
    AdvanceSeconds(60);
    ASSERT_TRUE(WaitForStoreRequests(1));
    ASSERT_TRUE(WaitForRecords("schedule runtime state not persisted", 1));
    AdvanceSeconds(30);
    ASSERT_TRUE(WaitForStoreRequests(2));
    ASSERT_TRUE(WaitForRecords("schedule runtime state not persisted", 2));
    ASSERT_EQ(kv_.Sets().size(), 3u);
  }
  // A stored state holds both firings of FireTwoWhileTheStoreFails.
  static void ExpectBothFirings(const std::string& stored) {
    ASSERT_FALSE(stored.empty());
    EXPECT_NE(stored.find(R"("schedule_id":"again")"), std::string::npos) << stored;
    EXPECT_NE(stored.find(R"("status":"fired","last_fired_at":"2026-12-14T13:31:00Z")"),
              std::string::npos)
        << stored;
    EXPECT_NE(stored.find(R"("status":"fired","last_fired_at":"2026-12-14T13:31:30Z")"),
              std::string::npos)
        << stored;
  }

  // The rows of a stored state by schedule id.
  static std::map<std::string, nlohmann::json> Rows(const std::string& stored) {
    std::map<std::string, nlohmann::json> rows;
    const auto state = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(state.is_object()) << stored;
    if (!state.is_object()) return rows;
    for (const auto& row : state["schedules"])
      rows[row.value("schedule_id", "")] = row;
    return rows;
  }
  // A document applied in the previous run of the agent, which the engine applies again at start.
  void AppliedBefore(const std::string& document) {
    db_->PutRow({.ConfigType = std::string(kType),
                 .AppliedConfig = document,
                 .AppliedVersion = 3,
                 .AppliedHash = configsync::ComputeHash(document).value()});
  }
  std::unique_ptr<SchedulerModule> NewModule() {
    return std::make_unique<SchedulerModule>(
        SchedulerOptions{.clock = &wall_,
                         .zone = cron::LoadZone("Europe/Berlin").value(),
                         .jitter = [](std::chrono::nanoseconds max) { return max / 2; }});
  }
  std::string PendingFile() const { return dir_.File("data/schedule-state-pending.json"); }
  // A module whose host's zone is read from a file of the test's, which holds `zone`'s, started
  // with the wall clock at `now`.
  void StartInTheHostsZone(const std::string& zone, std::string_view now) {
    dir_.Write("localtime", cron::testing::SystemZoneFile(zone));
    module_ = std::make_unique<SchedulerModule>(SchedulerOptions{
        .clock = &wall_,
        .host_zone = cron::HostZoneSources{.tz = std::nullopt, .localtime = dir_.File("localtime")},
        .jitter = [](std::chrono::nanoseconds max) { return max / 2; }});
    wall_.Step(base::ParseRFC3339(now).value() - wall_.Now());
    StartAndReady();
  }
  // The host's zone file replaced whole by `zone`'s.
  void MoveTheHostTo(const std::string& zone) {
    std::filesystem::rename(dir_.Write("localtime.new", cron::testing::SystemZoneFile(zone)),
                            dir_.File("localtime"));
  }

  base::testing::TempDir dir_;
  const std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::testing::ScopedDefaultLogger installed_{records_};
  const std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  const std::shared_ptr<fakedb::FakeDB> db_ = fakedb::FakeDB::New();
  testing::FakeKV kv_;
  bus::socket::SocketPtr acks_;
  bus::socket::SocketPtr commands_;
  bus::socket::SocketPtr events_;
  base::testing::SimulatedWallClock wall_{clock(),
                                          base::ParseRFC3339("2026-12-14T13:30:00Z").value()};
  // Every jitter draws half of its maximum.
  std::unique_ptr<SchedulerModule> module_ = NewModule();
};

// One document over the edge cases of a first apply after start, with a stored state from the
// previous run: rows, catch-up firings, the stored state and the reported definitions.
TEST_F(SchedulerModuleTest, FirstApplyReconcilesCatchesUpAndStores) {
  kv_.SetStored(
      R"({"schedules":[{"schedule_id":"hourly","last_fired_at":"2026-12-14T10:00:00Z"},)"
      R"({"schedule_id":"gone","last_fired_at":"2026-12-13T10:00:00Z"},{"schedule_id":"noise"}]})");
  StartAndReady();
  const std::string document = R"({"schedules":[
    {"schedule_id":"hourly","plugin_name":"probe","action":"scan","cron":"0 * * * *",
     "enabled":true,"catch_up":true},
    {"schedule_id":"off","plugin_name":"probe","action":"scan","cron":"@daily"},
    {"schedule_id":"late","plugin_name":"probe","action":"scan","run_at":"2026-12-14T12:00:00Z",
     "enabled":true},
    {"schedule_id":"missed","plugin_name":"probe","action":"ping",
     "run_at":"2026-12-14T12:00:00+01:00","enabled":true,"catch_up":true,"payload":"aGk="},
    {"schedule_id":"far","plugin_name":"probe","action":"scan","run_at":"9999-12-31T23:59:59Z",
     "enabled":true,"catch_up":true},
    {"schedule_id":"never","plugin_name":"probe","action":"scan","cron":"0 0 30 2 *",
     "enabled":true},
    {"schedule_id":"daily","plugin_name":"probe","action":"scan","cron":"@daily",
     "timezone":"Europe/Berlin","enabled":true,"jitter":"90s","payload":"aGk=","extra":1},
    {"schedule_id":"zero","plugin_name":"probe","action":"scan","cron":"*/0 * * * *",
     "enabled":true},
    {"schedule_id":"six","plugin_name":"probe","action":"scan","cron":"0 0 * * * *",
     "enabled":true},
    {"schedule_id":"dup","plugin_name":"probe","action":"scan","cron":"@hourly","enabled":true},
    {"schedule_id":"dup","plugin_name":"probe","action":"scan","cron":"@daily","enabled":true}
  ]})";
  Push(1, document);
  const ConfigSyncAck ack = NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  EXPECT_EQ(
      ack.actual_config(),
      R"({"schedules":[)"
      R"({"schedule_id":"daily","plugin_name":"probe","action":"scan","cron":"@daily","timezone":"Europe/Berlin","enabled":true,"catch_up":false,"jitter":"90s","payload":"aGk="},)"
      R"({"schedule_id":"dup","plugin_name":"","action":"","enabled":false,"catch_up":false},)"
      R"({"schedule_id":"far","plugin_name":"probe","action":"scan","run_at":"9999-12-31T23:59:59Z","timezone":"UTC","enabled":true,"catch_up":true},)"
      R"({"schedule_id":"hourly","plugin_name":"probe","action":"scan","cron":"0 * * * *","timezone":"UTC","enabled":true,"catch_up":true},)"
      R"({"schedule_id":"late","plugin_name":"probe","action":"scan","run_at":"2026-12-14T12:00:00Z","timezone":"UTC","enabled":true,"catch_up":false},)"
      R"({"schedule_id":"missed","plugin_name":"probe","action":"ping","run_at":"2026-12-14T12:00:00+01:00","timezone":"UTC","enabled":true,"catch_up":true,"payload":"aGk="},)"
      R"({"schedule_id":"never","plugin_name":"probe","action":"scan","cron":"0 0 30 2 *","timezone":"UTC","enabled":true,"catch_up":false},)"
      R"({"schedule_id":"off","plugin_name":"probe","action":"scan","cron":"@daily","timezone":"UTC","enabled":false,"catch_up":false},)"
      R"({"schedule_id":"six","plugin_name":"probe","action":"scan","cron":"0 0 * * * *","timezone":"UTC","enabled":true,"catch_up":false},)"
      R"({"schedule_id":"zero","plugin_name":"probe","action":"scan","cron":"*/0 * * * *","timezone":"UTC","enabled":true,"catch_up":false}]})");

  // Two catch-up firings: the hourly run missed at 11:00 and the one-time run past due.
  ASSERT_TRUE(WaitForRecords("schedule fired", 2));
  const auto missed = records_->RecordsOf("catch-up firing schedule");
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(AttrText(missed[0], "schedule_id"), "hourly");
  EXPECT_EQ(AttrText(missed[0], "last_fired_at"), "2026-12-14T10:00:00Z");
  EXPECT_EQ(AttrText(missed[0], "missed_window"), "2026-12-14T11:00:00Z");
  ASSERT_TRUE(module_->Stop());
  std::vector<std::string> commands = Commands();
  std::ranges::sort(commands);
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "ping_probe|scheduler|missed|2026-12-14T13:30:00Z|hi",
                          "scan_probe|scheduler|hourly|2026-12-14T13:30:00Z|",
                      }));
  std::vector<std::string> events = Events();
  std::ranges::sort(events);
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          R"({"schedule_id":"hourly","plugin_name":"probe","action":"scan","fired_at":"2026-12-14T13:30:00Z","source":"catch_up"})",
          R"({"schedule_id":"missed","plugin_name":"probe","action":"ping","fired_at":"2026-12-14T13:30:00Z","source":"catch_up"})",
      }));

  const std::string zero_error =
      "failed to create cron job: " +
      cron::ParseSchedule("TZ=UTC */0 * * * *", cron::Zone()).error().Message();
  const std::string six_error =
      "failed to create cron job: " +
      cron::ParseSchedule("TZ=UTC 0 0 * * * *", cron::Zone()).error().Message();
  // The final store: the stale "gone" row is removed, the firings recorded.
  const auto sets = kv_.Sets();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(
      sets.back(),
      R"({"schedules":[)"
      R"({"schedule_id":"daily","plugin_name":"probe","action":"scan","cron":"@daily","timezone":"Europe/Berlin","enabled":true,"catch_up":false,"jitter":"90s","payload":"aGk=","status":"active","next_fire_at":"2026-12-15T00:00:00+01:00"},)"
      R"({"schedule_id":"dup","plugin_name":"","action":"","timezone":"","enabled":false,"catch_up":false,"status":"failed_cron_parse","error":"duplicate schedule_id"},)"
      R"({"schedule_id":"far","plugin_name":"probe","action":"scan","run_at":"9999-12-31T23:59:59Z","timezone":"UTC","enabled":true,"catch_up":true,"status":"never_fires","error":"never fires: run_at \"9999-12-31T23:59:59Z\" lies beyond the clock's range"},)"
      R"({"schedule_id":"hourly","plugin_name":"probe","action":"scan","cron":"0 * * * *","timezone":"UTC","enabled":true,"catch_up":true,"status":"active","last_fired_at":"2026-12-14T13:30:00Z","next_fire_at":"2026-12-14T15:00:00+01:00"},)"
      R"({"schedule_id":"late","plugin_name":"probe","action":"scan","run_at":"2026-12-14T12:00:00Z","timezone":"UTC","enabled":true,"catch_up":false,"status":"expired"},)"
      R"({"schedule_id":"missed","plugin_name":"probe","action":"ping","run_at":"2026-12-14T12:00:00+01:00","timezone":"UTC","enabled":true,"catch_up":true,"payload":"aGk=","status":"fired","last_fired_at":"2026-12-14T13:30:00Z"},)"
      R"({"schedule_id":"never","plugin_name":"probe","action":"scan","cron":"0 0 30 2 *","timezone":"UTC","enabled":true,"catch_up":false,"status":"never_fires","error":"never fires: no time ahead matches \"0 0 30 2 *\""},)"
      R"({"schedule_id":"off","plugin_name":"probe","action":"scan","cron":"@daily","timezone":"UTC","enabled":false,"catch_up":false,"status":"disabled"},)"
      R"({"schedule_id":"six","plugin_name":"probe","action":"scan","cron":"0 0 * * * *","timezone":"UTC","enabled":true,"catch_up":false,"status":"failed_cron_parse","error":)" +
          base::gojson::Encode(six_error).value() +
          R"(},)"
          R"({"schedule_id":"zero","plugin_name":"probe","action":"scan","cron":"*/0 * * * *","timezone":"UTC","enabled":true,"catch_up":false,"status":"failed_cron_parse","error":)" +
          base::gojson::Encode(zero_error).value() + R"(}]})");
  EXPECT_EQ(records_->RecordsOf("removing schedule").size(), 1u);
}

// On 2 February 2027 the next Monday that is 1 February is eleven years ahead and is found; 30
// February, an interval that reaches past the clock's range (2262) and a one-time instant beyond
// it never come: their rows hold no job and say so, with a warning each.
TEST_F(SchedulerModuleTest, SchedulesThatNeverFireSaySo) {
  wall_.Step(base::ParseRFC3339("2027-02-02T00:00:00Z").value() - wall_.Now());
  StartAndReady();
  Push(1, R"({"schedules":[)"
          R"({"schedule_id":"rare","plugin_name":"probe","action":"scan","cron":"0 0 */31 2 1",)"
          R"("enabled":true},)"
          R"({"schedule_id":"feb30","plugin_name":"probe","action":"scan","cron":"0 0 30 2 *",)"
          R"("enabled":true},)"
          R"({"schedule_id":"far","plugin_name":"probe","action":"scan",)"
          R"("cron":"@every 2562047h","enabled":true},)"
          R"({"schedule_id":"once","plugin_name":"probe","action":"scan",)"
          R"("run_at":"9999-12-31T23:59:59Z","enabled":true}]})");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(1));
  EXPECT_EQ(
      kv_.Sets().back(),
      R"({"schedules":[)"
      R"({"schedule_id":"far","plugin_name":"probe","action":"scan","cron":"@every 2562047h","timezone":"UTC","enabled":true,"catch_up":false,"status":"never_fires","error":"never fires: no time ahead matches \"@every 2562047h\""},)"
      R"({"schedule_id":"feb30","plugin_name":"probe","action":"scan","cron":"0 0 30 2 *","timezone":"UTC","enabled":true,"catch_up":false,"status":"never_fires","error":"never fires: no time ahead matches \"0 0 30 2 *\""},)"
      R"({"schedule_id":"once","plugin_name":"probe","action":"scan","run_at":"9999-12-31T23:59:59Z","timezone":"UTC","enabled":true,"catch_up":false,"status":"never_fires","error":"never fires: run_at \"9999-12-31T23:59:59Z\" lies beyond the clock's range"},)"
      R"({"schedule_id":"rare","plugin_name":"probe","action":"scan","cron":"0 0 */31 2 1","timezone":"UTC","enabled":true,"catch_up":false,"status":"active","next_fire_at":"2038-02-01T01:00:00+01:00"}]})");
  const auto warnings = records_->RecordsOf("schedule never fires");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(AttrText(warnings[0], "schedule_id"), "far");
  EXPECT_EQ(AttrText(warnings[1], "schedule_id"), "feb30");
  EXPECT_EQ(AttrText(warnings[2], "schedule_id"), "once");
  EXPECT_EQ(AttrText(warnings[0], "reason"),
            "no time within the clock's range matches the schedule");
  EXPECT_EQ(AttrText(warnings[2], "reason"), "the run_at instant lies beyond the clock's range");
  EXPECT_EQ(AttrText(warnings[2], "action"), "correct the schedule's run_at");
}

// The wall clock is set back an hour just after the apply: the schedules run on the new time at
// once, instead of after an hour of silence, and report their next runs on it.
TEST_F(SchedulerModuleTest, ABackwardStepOfTheWallClockSilencesNoSchedule) {
  StartAndReady();
  Push(1, R"({"schedules":[)"
          R"({"schedule_id":"often","plugin_name":"probe","action":"scan","cron":"@every 2s",)"
          R"("enabled":true},)"
          R"({"schedule_id":"minute","plugin_name":"probe","action":"scan","cron":"* * * * *",)"
          R"("enabled":true}]})");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(1));
  wall_.Step(-1h);
  AdvanceSeconds(2);
  ASSERT_TRUE(WaitForStoreRequests(1));
  EXPECT_EQ(Commands(),
            std::vector<std::string>{"scan_probe|scheduler|often|2026-12-14T12:30:02Z|"});
  // Later runs of "often" that fall due while the one before has not quite ended are skipped
  // (singleton mode): only the times, not the number, of its runs are certain.
  AdvanceSeconds(58);
  ASSERT_TRUE(records_->WaitUntil([](const std::vector<logging::Record>& records) {
    return std::ranges::any_of(records, [](const logging::Record& record) {
      return record.message == "runtime state store requested" &&
             AttrText(record, "schedule_id") == "minute";
    });
  }));
  ASSERT_TRUE(module_->Stop());
  for (const std::string& command : Commands()) {
    EXPECT_TRUE(command == "scan_probe|scheduler|minute|2026-12-14T12:31:00Z|" ||
                command.starts_with("scan_probe|scheduler|often|2026-12-14T12:3"))
        << command;
  }
  const std::string final_state = kv_.Sets().back();
  EXPECT_NE(final_state.find(R"("last_fired_at":"2026-12-14T12:31:00Z",)"
                             R"("next_fire_at":"2026-12-14T13:32:00+01:00")"),
            std::string::npos)
      << final_state;
  EXPECT_NE(final_state.find(R"("next_fire_at":"2026-12-14T13:31:02+01:00")"), std::string::npos)
      << final_state;
}

// Every refusal of Validate reaches the backend in the REJECTED acknowledgement.
TEST_F(SchedulerModuleTest, RefusedDocumentsNameTheirFirstFault) {
  StartAndReady();
  const std::string berlin_like = "Mars/Olympus";
  const std::string unknown_zone = cron::LoadZone(berlin_like).error().Message();
  const std::string escaping_zone = cron::LoadZone("../etc/passwd").error().Message();
  auto one = [](std::string_view members) {
    return R"({"schedules":[)" + std::string(members) + "]}";
  };
  const struct {
    std::string document;
    std::string error;
  } cases[] = {
      {"[]",
       "invalid schedule config JSON: json: cannot unmarshal array into Go value of type "
       "map[string]json.RawMessage"},
      {"{}", R"(missing required field "schedules")"},
      {R"({"schedules":{}})",
       "invalid schedule config JSON: json: cannot unmarshal object into Go struct field "
       "ScheduleConfig.schedules of type []scheduler.ScheduleDefinition"},
      {one(R"({"plugin_name":"p","action":"a","cron":"@daily"})"),
       R"(schedule "": schedule_id is required)"},
      {one(R"({"schedule_id":"s","action":"a","cron":"@daily"})"),
       R"(schedule "s": plugin_name is required)"},
      {one(R"({"schedule_id":"s","plugin_name":"p","cron":"@daily"})"),
       R"(schedule "s": action is required)"},
      {one(R"({"schedule_id":"s","plugin_name":"p","action":"a"})"),
       R"(schedule "s": exactly one of cron or run_at must be set)"},
      {one(R"({"schedule_id":"s","plugin_name":"p","action":"a","run_at":"tomorrow"})"),
       R"(schedule "s": invalid run_at timestamp: parsing time "tomorrow" as )"
       R"("2006-01-02T15:04:05Z07:00": cannot parse "tomorrow" as "2006")"},
      {one(R"({"schedule_id":"s","plugin_name":"p","action":"a","cron":"@daily",)"
           R"("run_at":"2026-12-14T12:00:00Z"})"),
       R"(schedule "s": exactly one of cron or run_at must be set, got both)"},
      {one(R"({"schedule_id":"s","plugin_name":"p","action":"a","cron":"@daily",)"
           R"("timezone":"Mars/Olympus"})"),
       R"(schedule "s": invalid timezone "Mars/Olympus": )" + unknown_zone},
      {one(R"({"schedule_id":"s","plugin_name":"p","action":"a","cron":"@daily",)"
           R"("timezone":"../etc/passwd"})"),
       R"(schedule "s": invalid timezone "../etc/passwd": )" + escaping_zone},
      {one(R"({"schedule_id":"s","plugin_name":"p","action":"a","cron":"@daily",)"
           R"("jitter":"soon"})"),
       R"(schedule "s": invalid jitter duration "soon": time: invalid duration "soon")"},
      // The first failing definition in array order.
      {one(R"({"schedule_id":"ok","plugin_name":"p","action":"a","cron":"@daily"},)"
           R"({"schedule_id":"t","plugin_name":"p","action":"a","jitter":"1x","cron":"x"},)"
           R"({"schedule_id":"u"})"),
       R"(schedule "t": invalid jitter duration "1x": time: unknown unit "x" in duration "1x")"},
  };
  std::uint64_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    Push(version, c.document);
    const ConfigSyncAck ack = NextAck(version, config::v1::SYNC_RESULT_REJECTED);
    EXPECT_EQ(ack.error_message(), "validation failed: " + c.error);
    ++version;
  }
  EXPECT_TRUE(kv_.Sets().empty());
  EXPECT_TRUE(module::testing::NothingQueued(*commands_));
}

TEST_F(SchedulerModuleTest, JobsFireAfterTheirJitterWithTheDecodedPayload) {
  StartAndReady();
  Push(1, R"({"schedules":[{"schedule_id":"tick","plugin_name":"probe","action":"scan",)"
          R"("cron":"31 13 * * *","enabled":true,"jitter":"30s","payload":"aGk="},)"
          R"({"schedule_id":"raw","plugin_name":"probe","action":"scan","cron":"31 13 * * *",)"
          R"("enabled":true,"jitter":"-5s","payload":"not base64"}]})");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(1));

  AdvanceSeconds(60);
  // "raw" fires at once: a negative jitter is none, and its payload is left out.
  ASSERT_TRUE(kv_.WaitForSets(2));
  ASSERT_TRUE(records_->WaitFor("applying jitter before fire"));
  const auto jitter = records_->RecordsOf("applying jitter before fire");
  ASSERT_EQ(jitter.size(), 1u);
  EXPECT_EQ(AttrText(jitter[0], "jitter"), "15s");
  EXPECT_EQ(AttrText(jitter[0], "jitter_max"), "30s");
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"scan_probe|scheduler|raw|2026-12-14T13:31:00Z|"}));
  EXPECT_EQ(records_->RecordsOf("schedule payload omitted").size(), 1u);

  AdvanceSeconds(15);
  ASSERT_TRUE(kv_.WaitForSets(3));
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"scan_probe|scheduler|tick|2026-12-14T13:31:15Z|hi"}));
  EXPECT_EQ(
      Events(),
      (std::vector<std::string>{
          R"({"schedule_id":"raw","plugin_name":"probe","action":"scan","fired_at":"2026-12-14T13:31:00Z","source":"cron"})",
          R"({"schedule_id":"tick","plugin_name":"probe","action":"scan","fired_at":"2026-12-14T13:31:15Z","source":"cron","jitter_applied":"15s"})"}));
  EXPECT_NE(kv_.Sets().back().find(R"("schedule_id":"tick")"), std::string::npos);
  EXPECT_NE(kv_.Sets().back().find(R"("last_fired_at":"2026-12-14T13:31:15Z")"), std::string::npos);
}

// A catch-up firing in its jitter while a document replaces the schedule: the command still goes
// out, but the new row keeps its job and status, and that job fires in its turn.
TEST_F(SchedulerModuleTest, AFiringRecordsOnlyOnTheRowItBelongsTo) {
  StartAndReady();
  Push(1, R"({"schedules":[{"schedule_id":"once","plugin_name":"probe","action":"scan",)"
          R"("run_at":"2026-12-14T13:00:00Z","enabled":true,"catch_up":true,"jitter":"20s"}]})");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(records_->WaitFor("applying jitter before fire"));
  Push(2, R"({"schedules":[{"schedule_id":"once","plugin_name":"probe","action":"scan",)"
          R"("run_at":"2026-12-14T13:31:00Z","enabled":true,"catch_up":true,"jitter":"20s"}]})");
  NextAck(2, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(2));

  // The jitter is drawn and logged before its wait is armed: the clock must not pass that wait's
  // deadline before it is there.
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 10s));
  AdvanceSeconds(10);
  ASSERT_TRUE(kv_.WaitForSets(3));
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"scan_probe|scheduler|once|2026-12-14T13:30:10Z|"}));
  const std::string after_catch_up = kv_.Sets().back();
  EXPECT_NE(after_catch_up.find(R"("status":"active")"), std::string::npos) << after_catch_up;
  EXPECT_NE(after_catch_up.find(R"("next_fire_at":"2026-12-14T14:31:00+01:00")"), std::string::npos)
      << after_catch_up;

  AdvanceSeconds(50);
  ASSERT_TRUE(WaitForRecords("applying jitter before fire", 2));
  // The job's jitter holds a timer and no deadline of the cron scheduler's loop.
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 10s));
  Advance(10s);
  ASSERT_TRUE(kv_.WaitForSets(4));
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"scan_probe|scheduler|once|2026-12-14T13:31:10Z|"}));
  const std::string after_job = kv_.Sets().back();
  EXPECT_NE(after_job.find(R"("status":"fired","last_fired_at":"2026-12-14T13:31:10Z")"),
            std::string::npos)
      << after_job;
}

// A later apply while a one-time job, past its instant, waits out its jitter: the job fires once,
// and catch-up leaves the row that still holds it alone.
TEST_F(SchedulerModuleTest, CatchUpLeavesRowsThatHoldTheirJob) {
  StartAndReady();
  const std::string once =
      R"({"schedule_id":"once","plugin_name":"probe","action":"scan",)"
      R"("run_at":"2026-12-14T13:31:00Z","enabled":true,"catch_up":true,"jitter":"20s"})";
  Push(1, R"({"schedules":[)" + once + "]}");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  AdvanceSeconds(60);
  ASSERT_TRUE(records_->WaitFor("applying jitter before fire"));
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 10s));
  Advance(5s);

  Push(2,
       R"({"schedules":[)" + once +
           R"(,{"schedule_id":"other","plugin_name":"probe","action":"scan","cron":"@daily"}]})");
  NextAck(2, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(2));
  EXPECT_FALSE(records_->Has("catch-up firing one-time schedule"));
  Advance(5s);
  ASSERT_TRUE(kv_.WaitForSets(3));
  ASSERT_TRUE(module_->Stop());
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"scan_probe|scheduler|once|2026-12-14T13:31:10Z|"}));
}

// Stop ends every jitter wait at once, and those runs send and record nothing.
TEST_F(SchedulerModuleTest, StopEndsJitterWaitsWithoutFiring) {
  StartAndReady();
  Push(1, R"({"schedules":[{"schedule_id":"job","plugin_name":"probe","action":"scan",)"
          R"("cron":"31 13 * * *","enabled":true,"jitter":"10h"},)"
          R"({"schedule_id":"late","plugin_name":"probe","action":"scan","cron":"0 * * * *",)"
          R"("enabled":true,"catch_up":true,"jitter":"10h"}]})");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  AdvanceSeconds(60);
  ASSERT_TRUE(WaitForRecords("applying jitter before fire", 2));

  ASSERT_TRUE(module_->Stop());
  EXPECT_TRUE(module::testing::NothingQueued(*commands_));
  EXPECT_TRUE(module::testing::NothingQueued(*events_));
  EXPECT_FALSE(records_->Has("schedule fired"));
  EXPECT_EQ(kv_.Sets().back().find("last_fired_at"), std::string::npos) << kv_.Sets().back();
}

// Three jobs due at the same second, while the database holds the first store after the apply.
// Time stands still meanwhile, so that no store request times out.
constexpr std::string_view kThreeJobs =
    R"({"schedules":[)"
    R"({"schedule_id":"a","plugin_name":"probe","action":"scan","cron":"31 13 * * *","enabled":true},)"
    R"({"schedule_id":"b","plugin_name":"probe","action":"scan","cron":"31 13 * * *","enabled":true},)"
    R"({"schedule_id":"c","plugin_name":"probe","action":"scan","cron":"31 13 * * *","enabled":true}]})";

bool HasAllThreeFirings(const std::string& state) {
  for (const char* id : {"a", "b", "c"}) {
    const std::string row = std::string(R"({"schedule_id":")") + id +
                            R"(","plugin_name":"probe","action":"scan","cron":"31 13 * * *",)"
                            R"("timezone":"UTC","enabled":true,"catch_up":false,"status":"active",)"
                            R"("last_fired_at":"2026-12-14T13:31:00Z")";
    if (state.find(row) == std::string::npos) return false;
  }
  return true;
}

// While a store is in flight, further firings leave one store waiting, which is built when it
// starts.
TEST_F(SchedulerModuleTest, StoresAfterFiringsQueueOneDeep) {
  kv_.HoldSetsFrom(2);
  StartAndReady();
  Push(1, kThreeJobs);
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(1));
  AdvanceSeconds(60);
  ASSERT_TRUE(WaitForStoreRequests(3));
  ASSERT_TRUE(kv_.WaitForHeld(1));
  kv_.Release();
  ASSERT_TRUE(kv_.WaitForSets(3));
  EXPECT_TRUE(HasAllThreeFirings(kv_.Sets()[2])) << kv_.Sets()[2];
  ASSERT_TRUE(module_->Stop());
  // The apply's store, the one in flight, the one that waited, and the final one.
  EXPECT_EQ(kv_.Sets().size(), 4u);
}

// Stop waits for the store in flight before it stores the final state, which lands last.
TEST_F(SchedulerModuleTest, TheFinalStoreLandsLast) {
  kv_.HoldSetsFrom(2);
  StartAndReady();
  Push(1, kThreeJobs);
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(1));
  AdvanceSeconds(60);
  ASSERT_TRUE(WaitForStoreRequests(3));
  ASSERT_TRUE(kv_.WaitForHeld(1));

  std::thread stopper([&] { EXPECT_TRUE(module_->Stop()); });
  ASSERT_TRUE(records_->WaitFor("stopping scheduler module"));
  EXPECT_EQ(kv_.Sets().size(), 2u);
  kv_.Release();
  stopper.join();
  const auto sets = kv_.Sets();
  EXPECT_TRUE(HasAllThreeFirings(sets.back())) << sets.back();
  EXPECT_EQ(kv_.Stored(), sets.back());
  EXPECT_TRUE(records_->Has("final runtime state persisted"));
}

TEST_F(SchedulerModuleTest, OnlyTheDatabasePluginStartsSyncAndOnlyOnce) {
  ASSERT_TRUE(module_->Start(base::Context::Background(), module_->Name(), bus_, nullptr, nullptr));
  ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange),
                            "ready.database-proxy.Ab12Cd34", "database-proxy.Ab12Cd34", {}, ""));
  ASSERT_TRUE(records_->WaitFor("ready event of another plugin ignored"));
  EXPECT_TRUE(db_->Requests().empty());
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(records_->WaitFor("schedule config sync initialized"));
  const std::size_t requests = db_->Requests().size();
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(records_->WaitFor("config sync already initialized, skipping on database restart"));
  EXPECT_EQ(db_->Requests().size(), requests);
  // The database was ready but nothing was scheduled: nothing to store.
  ASSERT_TRUE(module_->Stop());
  EXPECT_TRUE(kv_.Sets().empty());
  EXPECT_TRUE(module_->Stop());
  EXPECT_EQ(records_->RecordsOf("scheduler module stopped").size(), 1u);
}

// The store is away at the first ready event: nothing can be read or declared. At the next one the
// declaration is sent, the last-fired times are read and only then is the persisted document
// applied, so its catch-up knows that the hourly run of 13:00 took place.
TEST_F(SchedulerModuleTest, WhatStartUpMissedIsDoneAtTheNextReadyEvent) {
  const std::string document =
      R"({"schedules":[{"schedule_id":"hourly","plugin_name":"probe","action":"scan",)"
      R"("cron":"0 * * * *","enabled":true,"catch_up":true}]})";
  db_->PutRow({.ConfigType = std::string(kType),
               .AppliedConfig = document,
               .AppliedVersion = 3,
               .AppliedHash = configsync::ComputeHash(document).value()});
  kv_.SetStored(
      R"({"schedules":[{"schedule_id":"hourly","last_fired_at":"2026-12-14T13:00:00Z"}]})");
  kv_.FailGet("database is starting");
  db_->Refuse("get_config", "database is starting");
  db_->Refuse("declare_config_type", "database is starting");
  ASSERT_TRUE(module_->Start(base::Context::Background(), module_->Name(), bus_, nullptr, nullptr));
  ASSERT_TRUE(db_->PublishReady(*bus_));
  // Three declaration attempts, 500 ms and 1 s apart, beside the state's reads.
  ASSERT_TRUE(
      clock().AdvanceUntil([&] { return records_->Has("schedule config sync initialized"); }, 1s));
  EXPECT_TRUE(db_->Declarations().empty());

  kv_.FailGet("");
  db_->Heal("get_config");
  db_->Heal("declare_config_type");
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(kv_.WaitForSets(1));  // the store after the apply
  EXPECT_TRUE(records_->Has("loading persisted config"));
  EXPECT_FALSE(records_->Has("catch-up firing schedule (never fired)"));
  ASSERT_EQ(db_->Declarations().size(), 1u);
  EXPECT_EQ(db_->Declarations()[0].ConfigType, kType);
  EXPECT_NE(kv_.Sets()[0].find(R"("last_fired_at":"2026-12-14T13:00:00Z")"), std::string::npos)
      << kv_.Sets()[0];

  // Nothing is missed any more.
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(records_->WaitFor("config sync already initialized, skipping on database restart"));
}

// A Stop while the engine starts against a silent store: the bridge being built is closed, so
// no push is taken afterwards.
TEST_F(SchedulerModuleTest, StopDuringStartUpClosesTheBridge) {
  db_->Silence("declare_config_type");
  ASSERT_TRUE(module_->Start(base::Context::Background(), module_->Name(), bus_, nullptr, nullptr));
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(db_->WaitForRequests(1));
  std::thread stopper([&] { EXPECT_TRUE(module_->Stop()); });
  ASSERT_TRUE(records_->WaitFor("stopping scheduler module"));
  db_->Heal("declare_config_type");
  db_->Stop();
  stopper.join();
  Push(1, R"({"schedules":[]})");
  EXPECT_TRUE(module::testing::NothingQueued(*acks_));
  EXPECT_FALSE(records_->Has("schedule config sync initialized"));
}

TEST_F(SchedulerModuleTest, EmptyDocumentStoresAnEmptyListAndLaterAppliesSkipCronCatchUp) {
  kv_.SetStored("not json");
  StartAndReady();
  ASSERT_TRUE(records_->WaitFor("schedule runtime state reset"));
  Push(1, R"({"schedules":[]})");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(1));
  EXPECT_EQ(kv_.Sets()[0], R"({"schedules":[]})");
  // Cron catch-up belongs to the first apply only.
  Push(2, R"({"schedules":[{"schedule_id":"h","plugin_name":"probe","action":"scan",)"
          R"("cron":"@hourly","enabled":true,"catch_up":true}]})");
  NextAck(2, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(2));
  EXPECT_FALSE(records_->Has("catch-up firing schedule (never fired)"));
  EXPECT_TRUE(module::testing::NothingQueued(*commands_));
}

// One-time schedules fire while the database cannot store their state; when it is ready again the
// state is stored again, both firings in it, before any document is applied again.
TEST_F(SchedulerModuleTest, AStateStoreThatFailedIsDoneAgainWhenTheDatabaseIsReadyAgain) {
  ASSERT_NO_FATAL_FAILURE(FireTwoWhileTheStoreFails());

  kv_.FailSets("");
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(kv_.WaitForSets(4));
  ExpectBothFirings(kv_.Sets()[3]);
  ASSERT_TRUE(records_->WaitFor("schedule runtime state stored again after the database returned"));
  // Nothing is left to store again.
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(WaitForRecords("config sync already initialized, skipping on database restart", 2));
  EXPECT_EQ(kv_.Sets().size(), 4u);
}

// The database says it is ready again but refuses the first store after that, as it does while
// the agent is still taking in its request stream: the store is tried again after a pause, and
// lands with both firings in it.
TEST_F(SchedulerModuleTest, ARestoreThatTheReturningDatabaseRefusesIsTriedAgain) {
  ASSERT_NO_FATAL_FAILURE(FireTwoWhileTheStoreFails());

  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(WaitForRecords("schedule runtime state not persisted", 3));
  kv_.FailSets("");
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 500ms));
  EXPECT_EQ(kv_.Sets().size(), 4u) << "the next try waits for its pause";
  Advance(500ms);
  ASSERT_TRUE(kv_.WaitForSets(5));
  ExpectBothFirings(kv_.Sets()[4]);
  ASSERT_TRUE(records_->WaitFor("schedule runtime state stored again after the database returned"));
}

// The next run of the agent: one-time schedules that ran for their instants are "fired", with or
// without catch-up, and none fires again; one that ran for an earlier instant is past due.
TEST_F(SchedulerModuleTest, OneTimeSchedulesThatRanAreFiredAfterARestart) {
  const std::string document = R"({"schedules":[)"
                               R"({"schedule_id":"again","plugin_name":"probe","action":"scan",)"
                               R"("run_at":"2026-12-14T13:00:00Z","enabled":true,"catch_up":true},)"
                               R"({"schedule_id":"moved","plugin_name":"probe","action":"scan",)"
                               R"("run_at":"2026-12-14T13:00:00Z","enabled":true},)"
                               R"({"schedule_id":"plain","plugin_name":"probe","action":"scan",)"
                               R"("run_at":"2026-12-14T14:00:00+01:00","enabled":true}]})";
  db_->PutRow({.ConfigType = std::string(kType),
               .AppliedConfig = document,
               .AppliedVersion = 3,
               .AppliedHash = configsync::ComputeHash(document).value()});
  kv_.SetStored(R"({"schedules":[)"
                R"({"schedule_id":"again","last_fired_at":"2026-12-14T13:00:04Z"},)"
                R"({"schedule_id":"moved","last_fired_at":"2026-12-14T12:00:00Z"},)"
                R"({"schedule_id":"plain","last_fired_at":"2026-12-14T13:00:00Z"}]})");
  StartAndReady();
  ASSERT_TRUE(kv_.WaitForSets(1));
  ASSERT_TRUE(module_->Stop());
  EXPECT_FALSE(records_->Has("catch-up firing one-time schedule"));
  EXPECT_TRUE(module::testing::NothingQueued(*commands_));
  EXPECT_EQ(
      kv_.Sets()[0],
      R"({"schedules":[)"
      R"({"schedule_id":"again","plugin_name":"probe","action":"scan","run_at":"2026-12-14T13:00:00Z","timezone":"UTC","enabled":true,"catch_up":true,"status":"fired","last_fired_at":"2026-12-14T13:00:04Z"},)"
      R"({"schedule_id":"moved","plugin_name":"probe","action":"scan","run_at":"2026-12-14T13:00:00Z","timezone":"UTC","enabled":true,"catch_up":false,"status":"expired","last_fired_at":"2026-12-14T12:00:00Z"},)"
      R"({"schedule_id":"plain","plugin_name":"probe","action":"scan","run_at":"2026-12-14T14:00:00+01:00","timezone":"UTC","enabled":true,"catch_up":false,"status":"fired","last_fired_at":"2026-12-14T13:00:00Z"}]})");
}

// The state could not be read when the database was first ready, but can be by the first apply:
// its catch-up knows the hourly run of 13:00.
TEST_F(SchedulerModuleTest, TheFirstApplyReadsAStateThatCouldNotBeReadBefore) {
  kv_.SetStored(R"({"schedules":[{"schedule_id":"h","last_fired_at":"2026-12-14T13:00:00Z"}]})");
  kv_.FailGet("database is starting");
  StartAndReady();
  kv_.FailGet("");
  Push(1, R"({"schedules":[{"schedule_id":"h","plugin_name":"probe","action":"scan",)"
          R"("cron":"@hourly","enabled":true,"catch_up":true}]})");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(1));
  EXPECT_FALSE(records_->Has("catch-up firing schedule (never fired)"));
  EXPECT_NE(kv_.Sets()[0].find(R"("last_fired_at":"2026-12-14T13:00:00Z")"), std::string::npos)
      << kv_.Sets()[0];
}

TEST_F(SchedulerModuleTest, StoppingBeforeTheDatabaseWasReadyStoresNothing) {
  ASSERT_TRUE(module_->Start(base::Context::Background(), module_->Name(), bus_, nullptr, nullptr));
  ASSERT_TRUE(module_->Stop());
  EXPECT_TRUE(kv_.Sets().empty());
  EXPECT_TRUE(db_->Requests().empty());
}

TEST_F(SchedulerModuleTest, StartReportsItsSubscriptionFailure) {
  auto bus = module::testing::NewTestBus();
  // Serving the exchange first makes it request/reply, so subscribing to it fails.
  ASSERT_TRUE(bus->Serve(std::string(core::kPluginEventExchange),
                         [](auto&&...) { return core::RpcReply{}; }));
  auto started =
      module_->Start(base::Context::Background(), module_->Name(), bus, nullptr, nullptr);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Message().starts_with(
      "failed to subscribe to database ready event: operation requires pattern 'pubsub'"))
      << started.error().Message();
}

// The stored last runs lie ahead of the clock at the next start (the clock was set back, within the
// three hours of a correction): the one-time schedule that ran for its instant is "fired" and
// waits for nothing, and a job at a fixed hour and minute comes next after its stored run, not
// again at it. A job whose hour is a wildcard counts from the clock, and so does a fixed-time job
// whose stored run lies farther ahead than a correction.
TEST_F(SchedulerModuleTest, StoredRunsAheadOfTheClockAreNotRunAgainAfterARestart) {
  AppliedBefore(R"({"schedules":[)"
                R"({"schedule_id":"once","plugin_name":"probe","action":"scan",)"
                R"("run_at":"2026-12-14T13:30:30Z","enabled":true},)"
                R"({"schedule_id":"daily","plugin_name":"probe","action":"scan",)"
                R"("cron":"31 13 * * *","enabled":true},)"
                R"({"schedule_id":"hours","plugin_name":"probe","action":"scan",)"
                R"("cron":"31 13-14 * * *","enabled":true},)"
                R"({"schedule_id":"hourly","plugin_name":"probe","action":"scan",)"
                R"("cron":"31 * * * *","enabled":true},)"
                R"({"schedule_id":"far","plugin_name":"probe","action":"scan",)"
                R"("cron":"31 13 * * *","enabled":true}]})");
  kv_.SetStored(R"({"schedules":[)"
                R"({"schedule_id":"once","last_fired_at":"2026-12-14T13:30:30Z"},)"
                R"({"schedule_id":"daily","last_fired_at":"2026-12-14T13:31:00Z"},)"
                R"({"schedule_id":"hours","last_fired_at":"2026-12-14T13:31:00Z"},)"
                R"({"schedule_id":"hourly","last_fired_at":"2026-12-14T13:31:00Z"},)"
                R"({"schedule_id":"far","last_fired_at":"2026-12-14T17:31:00Z"}]})");
  StartAndReady();
  ASSERT_TRUE(kv_.WaitForSets(1));
  auto rows = Rows(kv_.Sets()[0]);
  EXPECT_EQ(rows["once"].value("status", ""), "fired") << rows["once"].dump();
  EXPECT_FALSE(rows["once"].contains("next_fire_at")) << rows["once"].dump();
  const std::map<std::string, std::string> next = {{"daily", "2026-12-15T14:31:00+01:00"},
                                                   {"hours", "2026-12-14T15:31:00+01:00"},
                                                   {"hourly", "2026-12-14T14:31:00+01:00"},
                                                   {"far", "2026-12-14T14:31:00+01:00"}};
  for (const auto& [id, at] : next)
    EXPECT_EQ(rows[id].value("next_fire_at", ""), at) << rows[id].dump();
}

// A one-time schedule fired; the clock is then set back 30 s and its definition is pushed again
// with a payload: the updated row keeps the run for its instant and waits for nothing, while a
// schedule every minute runs again as the clock passes its minute a second time.
TEST_F(SchedulerModuleTest, AOneTimeScheduleThatRanIsNotRunAgainWhenTheClockIsBehindAnUpdate) {
  StartAndReady();
  const std::string once = R"({"schedule_id":"once","plugin_name":"probe","action":"scan",)"
                           R"("run_at":"2026-12-14T13:31:00Z","enabled":true)";
  const std::string tick = R"({"schedule_id":"tick","plugin_name":"probe","action":"scan",)"
                           R"("cron":"* * * * *","enabled":true})";
  Push(1, R"({"schedules":[)" + once + "}," + tick + "]}");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(1));
  AdvanceSeconds(60);
  ASSERT_TRUE(WaitForStoreRequests(2));
  std::vector<std::string> fired = Commands();
  std::ranges::sort(fired);
  EXPECT_EQ(fired, (std::vector<std::string>{"scan_probe|scheduler|once|2026-12-14T13:31:00Z|",
                                             "scan_probe|scheduler|tick|2026-12-14T13:31:00Z|"}));

  wall_.Step(-30s);
  Push(2, R"({"schedules":[)" + once + R"(,"payload":"aGk="},)" + tick + "]}");
  NextAck(2, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(records_->WaitFor("updating schedule"));
  // The apply stored its state before the acknowledgement; a firing's store may still follow.
  const std::vector<std::string> sets = kv_.Sets();
  const auto updated = std::ranges::find_if(
      sets, [](const std::string& set) { return set.find("aGk=") != std::string::npos; });
  ASSERT_NE(updated, sets.end());
  auto rows = Rows(*updated);
  EXPECT_EQ(rows["once"].value("status", ""), "fired") << rows["once"].dump();
  EXPECT_EQ(rows["once"].value("last_fired_at", ""), "2026-12-14T13:31:00Z");
  EXPECT_FALSE(rows["once"].contains("next_fire_at")) << rows["once"].dump();
  AdvanceSeconds(30);
  ASSERT_TRUE(WaitForStoreRequests(3));
  ASSERT_TRUE(module_->Stop());
  EXPECT_EQ(Commands(),
            std::vector<std::string>{"scan_probe|scheduler|tick|2026-12-14T13:31:00Z|"});
}

// The store could give the state neither when the database was first ready nor at the first
// apply, which gave a one-time schedule and a daily one jobs for the runs they had (the clock is
// behind them); the state that apply built waits in the data directory and is not sent. Read at
// the next ready event, those runs end the one-time job and move the daily one to its next day.
TEST_F(SchedulerModuleTest, AStateReadLateKeepsJobsFromRunsTheyHad) {
  kv_.SetStored(R"({"schedules":[{"schedule_id":"once","last_fired_at":"2026-12-14T13:31:00Z"},)"
                R"({"schedule_id":"daily","last_fired_at":"2026-12-14T13:31:00Z"}]})");
  kv_.FailGet("database is starting");
  StartAndReady();
  Push(1, R"({"schedules":[{"schedule_id":"once","plugin_name":"probe","action":"scan",)"
          R"("run_at":"2026-12-14T13:31:00Z","enabled":true},)"
          R"({"schedule_id":"daily","plugin_name":"probe","action":"scan",)"
          R"("cron":"31 13 * * *","enabled":true}]})");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  EXPECT_TRUE(kv_.Sets().empty());
  auto rows = Rows(dir_.Read("data/schedule-state-pending.json"));
  EXPECT_EQ(rows["once"].value("next_fire_at", ""), "2026-12-14T14:31:00+01:00");
  EXPECT_EQ(rows["daily"].value("next_fire_at", ""), "2026-12-14T14:31:00+01:00");

  kv_.FailGet("");
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(records_->WaitFor("schedule runtime state stored again after the database returned"));
  rows = Rows(kv_.Sets().back());
  EXPECT_EQ(rows["once"].value("status", ""), "fired") << rows["once"].dump();
  EXPECT_EQ(rows["once"].value("last_fired_at", ""), "2026-12-14T13:31:00Z");
  EXPECT_FALSE(rows["once"].contains("next_fire_at")) << rows["once"].dump();
  EXPECT_EQ(rows["daily"].value("next_fire_at", ""), "2026-12-15T14:31:00+01:00")
      << rows["daily"].dump();
  ASSERT_TRUE(module_->Stop());
  EXPECT_TRUE(Commands().empty());
}

// The state of two firings that the store refused is kept in the data directory, replaced whole
// at each refusal, the stop's included. The next run of the agent, on a store that took none of
// it, takes the firings from there before its first apply: the one-time schedule with catch-up is
// not caught up, and once the store has taken the state nothing is left in the directory.
TEST_F(SchedulerModuleTest, AStateTheStoreDidNotTakeIsKeptOnDiskForTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(FireTwoWhileTheStoreFails());
  ExpectBothFirings(dir_.Read("data/schedule-state-pending.json"));
  EXPECT_EQ(dir_.Mode("data/schedule-state-pending.json"), 0600);
  ASSERT_TRUE(module_->Stop());
  ASSERT_EQ(kv_.Sets().size(), 4u);
  EXPECT_EQ(dir_.Read("data/schedule-state-pending.json"), kv_.Sets()[3]);

  kv_.FailSets("");
  module_ = NewModule();
  StartAndReady();
  // The record of the set's success follows the removal; the first run's apply made the first.
  ASSERT_TRUE(WaitForRecords("runtime state persisted to KV store", 2));
  ASSERT_EQ(kv_.Sets().size(), 5u);
  EXPECT_FALSE(records_->Has("catch-up firing one-time schedule"));
  ExpectBothFirings(kv_.Sets()[4]);
  EXPECT_FALSE(std::filesystem::exists(PendingFile()));
}

// A pending state in a file that others could have written is not acted on.
TEST_F(SchedulerModuleTest, APendingStateInAFileOthersCanWriteIsIgnored) {
  AppliedBefore(R"({"schedules":[{"schedule_id":"again","plugin_name":"probe","action":"scan",)"
                R"("run_at":"2026-12-14T13:00:00Z","enabled":true,"catch_up":true}]})");
  dir_.Write("data/schedule-state-pending.json",
             R"({"schedules":[{"schedule_id":"again","status":"fired",)"
             R"("last_fired_at":"2026-12-14T13:00:05Z"}]})",
             0622);
  StartAndReady();
  const auto ignored = records_->RecordsOf("schedule pending state ignored");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].level, logging::kLevelWarn);
  EXPECT_NE(AttrText(ignored[0], "error")
                .value_or("")
                .find("can be written by users other than its owner"),
            std::string::npos);
  EXPECT_TRUE(records_->Has("catch-up firing one-time schedule"));
}

// The host's zone, a regular file, changes from Berlin to Kathmandu between two pushes of the same
// "Local" definition under two ids: both run at Kathmandu's noon, and the state reports both next
// runs there.
TEST_F(SchedulerModuleTest, LocalSchedulesRunInOneZoneWhenTheHostsZoneChanges) {
  ASSERT_NO_FATAL_FAILURE(StartInTheHostsZone("Europe/Berlin", "2026-12-15T06:14:00Z"));
  const auto local = [](const std::string& id) {
    return R"({"schedule_id":")" + id +
           R"(","plugin_name":"probe","action":"scan","cron":"0 12 * * *",)"
           R"("timezone":"Local","enabled":true})";
  };
  Push(1, R"({"schedules":[)" + local("berlin") + "]}");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(1));
  EXPECT_EQ(Rows(kv_.Sets()[0])["berlin"].value("next_fire_at", ""), "2026-12-15T12:00:00+01:00");

  MoveTheHostTo("Asia/Kathmandu");
  Push(2, R"({"schedules":[)" + local("berlin") + "," + local("kathmandu") + "]}");
  NextAck(2, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(2));
  // The apply's store, which ends before its acknowledgement, is the last: the one that the change
  // of zone asked for as the apply added its jobs may come before it.
  auto rows = Rows(kv_.Sets().back());
  EXPECT_EQ(rows["berlin"].value("next_fire_at", ""), "2026-12-15T12:00:00+05:45");
  EXPECT_EQ(rows["kathmandu"].value("next_fire_at", ""), "2026-12-15T12:00:00+05:45");

  AdvanceSeconds(60);
  EXPECT_TRUE(WaitForStoreRequests(2));
  ASSERT_TRUE(module_->Stop());
  std::vector<std::string> fired = Commands();
  std::ranges::sort(fired);
  EXPECT_EQ(fired,
            (std::vector<std::string>{"scan_probe|scheduler|berlin|2026-12-15T06:15:00Z|",
                                      "scan_probe|scheduler|kathmandu|2026-12-15T06:15:00Z|"}));
  const auto changed = records_->RecordsOf("host time zone changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].level, logging::kLevelInfo);
  EXPECT_EQ(AttrText(changed[0], "old_zone"),
            dir_.File("localtime") + " (CET-1CEST,M3.5.0,M10.5.0/3)");
  EXPECT_EQ(AttrText(changed[0], "new_zone"), dir_.File("localtime") + " (<+0545>-5:45)");
}

// The host's zone changes from Berlin to Kathmandu while a "Local" schedule waits, with nothing
// pushed and nothing fired: the stored state gives its next run in the new zone at once.
TEST_F(SchedulerModuleTest, AChangeOfTheHostsZoneStoresTheNextRunsInTheNewZone) {
  ASSERT_NO_FATAL_FAILURE(StartInTheHostsZone("Europe/Berlin", "2026-12-15T06:14:00Z"));
  Push(1, R"({"schedules":[{"schedule_id":"noon","plugin_name":"probe","action":"scan",)"
          R"("cron":"0 12 * * *","timezone":"Local","enabled":true},)"
          R"({"schedule_id":"utc","plugin_name":"probe","action":"scan","cron":"0 18 * * *",)"
          R"("enabled":true}]})");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(1));
  auto rows = Rows(kv_.Sets()[0]);
  EXPECT_EQ(rows["noon"].value("next_fire_at", ""), "2026-12-15T12:00:00+01:00");
  EXPECT_EQ(rows["utc"].value("next_fire_at", ""), "2026-12-15T19:00:00+01:00");

  MoveTheHostTo("Asia/Kathmandu");
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 1s));
  Advance(1s);
  ASSERT_TRUE(kv_.WaitForSets(2));
  rows = Rows(kv_.Sets()[1]);
  EXPECT_EQ(rows["noon"].value("next_fire_at", ""), "2026-12-15T12:00:00+05:45");
  EXPECT_EQ(rows["utc"].value("next_fire_at", ""), "2026-12-15T23:45:00+05:45");
  EXPECT_TRUE(Commands().empty());
}

// Whether a one-time schedule ran for its instant is what the stored state says of it: "fired"
// for that "run_at", the same instant in any offset. The last-fired time decides nothing: a run
// stored before the instant (the clock was set back while the run waited out its jitter) was the
// run for it, and a run after a new, later instant (late, by a catch-up, or on a clock that is now
// behind it) was not. A state stored without the rows' statuses, by an agent before its first
// apply, falls back on the last-fired time.
TEST_F(SchedulerModuleTest, TheStoredStatusAndInstantTellWhetherAOneTimeScheduleRan) {
  const struct {
    std::string id;
    std::string stored;  // the stored row's members after "schedule_id"
    std::string run_at;  // the definition's
    bool catch_up;
    std::string status;  // after the first apply at 13:30
    std::string next_fire_at;
  } cases[] = {
      {"same",
       R"("run_at":"2026-12-14T13:00:00Z","status":"fired","last_fired_at":"2026-12-14T13:00:04Z")",
       "2026-12-14T13:00:00Z", true, "fired", ""},
      {"same-ahead",
       R"("run_at":"2026-12-14T13:40:00Z","status":"fired","last_fired_at":"2026-12-14T13:40:00Z")",
       "2026-12-14T13:40:00Z", false, "fired", ""},
      {"same-stored-earlier",
       R"("run_at":"2026-12-14T13:00:00Z","status":"fired","last_fired_at":"2026-12-14T12:59:30Z")",
       "2026-12-14T13:00:00Z", true, "fired", ""},
      {"same-other-offset",
       R"("run_at":"2026-12-14T14:00:00+01:00","status":"fired","last_fired_at":"2026-12-14T13:00:00Z")",
       "2026-12-14T13:00:00Z", true, "fired", ""},
      {"later-past",
       R"("run_at":"2026-12-14T13:00:00Z","status":"fired","last_fired_at":"2026-12-14T13:20:00Z")",
       "2026-12-14T13:10:00Z", true, "fired", ""},
      {"later-ahead",
       R"("run_at":"2026-12-14T13:00:00Z","status":"fired","last_fired_at":"2026-12-14T13:45:00Z")",
       "2026-12-14T13:40:00Z", false, "active", "2026-12-14T14:40:00+01:00"},
      {"not-fired-ahead",
       R"("run_at":"2026-12-14T13:40:00Z","status":"active","last_fired_at":"2026-12-14T13:45:00Z")",
       "2026-12-14T13:40:00Z", false, "active", "2026-12-14T14:40:00+01:00"},
      {"expired",
       R"("run_at":"2026-12-14T13:10:00Z","status":"expired","last_fired_at":"2026-12-14T12:00:00Z")",
       "2026-12-14T13:10:00Z", false, "expired", ""},
      {"without-status", R"("status":"","last_fired_at":"2026-12-14T13:00:04Z")",
       "2026-12-14T13:00:00Z", true, "fired", ""},
  };
  std::string document = R"({"schedules":[)";
  std::string stored = R"({"schedules":[)";
  for (const auto& c : cases) {
    if (&c != &cases[0]) {
      document += ",";
      stored += ",";
    }
    document += R"({"schedule_id":")" + c.id + R"(","plugin_name":"probe","action":"scan",)" +
                R"("run_at":")" + c.run_at + R"(","enabled":true,"catch_up":)" +
                (c.catch_up ? "true" : "false") + "}";
    stored += R"({"schedule_id":")" + c.id + R"(",)" + c.stored + "}";
  }
  AppliedBefore(document + "]}");
  kv_.SetStored(stored + "]}");
  StartAndReady();
  ASSERT_TRUE(kv_.WaitForSets(1));
  const auto rows = Rows(kv_.Sets()[0]);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const nlohmann::json row = rows.contains(c.id) ? rows.at(c.id) : nlohmann::json::object();
    EXPECT_EQ(row.value("status", ""), c.status) << row.dump();
    EXPECT_EQ(row.value("next_fire_at", ""), c.next_fire_at) << row.dump();
  }
  // The one new instant that passed is caught up, and only it.
  ASSERT_TRUE(WaitForStoreRequests(1));
  ASSERT_TRUE(module_->Stop());
  std::vector<std::string> caught_up;
  for (const auto& record : records_->RecordsOf("catch-up firing one-time schedule"))
    caught_up.push_back(AttrText(record, "schedule_id").value_or(""));
  EXPECT_EQ(caught_up, std::vector<std::string>{"later-past"});
  EXPECT_EQ(Commands(),
            std::vector<std::string>{"scan_probe|scheduler|later-past|2026-12-14T13:30:00Z|"});
}

// The store cannot give the state at start, neither when the database is first ready nor at the
// first apply, though it takes what is sent to it. Nothing is stored and nothing is caught up
// until the state is read, by a try after a pause: the one-time schedule that ran is not run
// again, the hourly one is caught up for the run it missed, and the state that is then stored
// keeps both runs.
TEST_F(SchedulerModuleTest, NothingIsStoredOrCaughtUpBeforeTheStoredStateIsRead) {
  AppliedBefore(R"({"schedules":[)"
                R"({"schedule_id":"once","plugin_name":"probe","action":"scan",)"
                R"("run_at":"2026-12-14T13:00:00Z","enabled":true,"catch_up":true},)"
                R"({"schedule_id":"hourly","plugin_name":"probe","action":"scan",)"
                R"("cron":"0 * * * *","enabled":true,"catch_up":true}]})");
  kv_.SetStored(R"({"schedules":[{"schedule_id":"once","run_at":"2026-12-14T13:00:00Z",)"
                R"("status":"fired","last_fired_at":"2026-12-14T13:00:04Z"},)"
                R"({"schedule_id":"hourly","status":"active",)"
                R"("last_fired_at":"2026-12-14T11:00:00Z"}]})");
  kv_.FailGet("database is starting");
  StartAndReady();
  EXPECT_TRUE(kv_.Sets().empty());
  EXPECT_FALSE(records_->Has("catch-up firing one-time schedule"));
  EXPECT_FALSE(records_->Has("catch-up firing schedule (never fired)"));
  EXPECT_TRUE(module::testing::NothingQueued(*commands_));

  kv_.FailGet("");
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 500ms));
  Advance(500ms);
  ASSERT_TRUE(kv_.WaitForSets(1));
  ASSERT_TRUE(WaitForStoreRequests(1));
  ASSERT_TRUE(module_->Stop());
  EXPECT_FALSE(records_->Has("catch-up firing one-time schedule"));
  const auto missed = records_->RecordsOf("catch-up firing schedule");
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(AttrText(missed[0], "missed_window"), "2026-12-14T12:00:00Z");
  EXPECT_EQ(Commands(),
            std::vector<std::string>{"scan_probe|scheduler|hourly|2026-12-14T13:30:00Z|"});
  for (const std::string& set : kv_.Sets()) {
    auto rows = Rows(set);
    EXPECT_EQ(rows["once"].value("status", ""), "fired") << set;
    EXPECT_EQ(rows["once"].value("last_fired_at", ""), "2026-12-14T13:00:04Z") << set;
    EXPECT_TRUE(rows["hourly"].contains("last_fired_at")) << set;
  }
}

// The firing's state is in the data directory before its command goes out: while the store holds
// the set that follows, the command is out and the file holds the run. Once the store has taken
// it, the file is gone.
TEST_F(SchedulerModuleTest, AFiringsStateIsOnDiskBeforeItsCommandGoesOut) {
  kv_.HoldSetsFrom(2);
  StartAndReady();
  Push(1, R"({"schedules":[{"schedule_id":"once","plugin_name":"probe","action":"scan",)"
          R"("run_at":"2026-12-14T13:31:00Z","enabled":true,"catch_up":true}]})");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(kv_.WaitForSets(1));
  AdvanceSeconds(60);
  ASSERT_TRUE(kv_.WaitForHeld(1));
  EXPECT_EQ(Commands(),
            std::vector<std::string>{"scan_probe|scheduler|once|2026-12-14T13:31:00Z|"});
  ASSERT_TRUE(std::filesystem::exists(PendingFile()));
  auto rows = Rows(dir_.Read("data/schedule-state-pending.json"));
  EXPECT_EQ(rows["once"].value("status", ""), "fired");
  EXPECT_EQ(rows["once"].value("last_fired_at", ""), "2026-12-14T13:31:00Z");
  EXPECT_EQ(dir_.Mode("data/schedule-state-pending.json"), 0600);

  kv_.Release();
  ASSERT_TRUE(WaitForRecords("runtime state persisted to KV store", 2));
  EXPECT_FALSE(std::filesystem::exists(PendingFile()));
}

// An apply's store is under way when a job fires and asks for its own. The apply's state, which
// does not hold the run, must not land after the firing's: no second store reaches the database
// while the first is unanswered.
TEST_F(SchedulerModuleTest, AnApplysStoreDoesNotLandAfterAFiringsNewerOne) {
  kv_.HoldOnlySet(1);
  StartAndReady();
  Push(1, R"({"schedules":[{"schedule_id":"once","plugin_name":"probe","action":"scan",)"
          R"("run_at":"2026-12-14T13:30:01Z","enabled":true}]})");
  ASSERT_TRUE(kv_.WaitForHeld(1));
  AdvanceSeconds(1);
  ASSERT_TRUE(WaitForStoreRequests(1));
  // A store sent beside the held one arrives within moments; the wait only bounds the look.
  EXPECT_FALSE(kv_.WaitForSets(2, 1s)) << "a second store overtook the first";
  kv_.Release();
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(WaitForRecords("runtime state persisted to KV store", 2));
  const auto rows = Rows(kv_.Stored());
  EXPECT_EQ(rows.at("once").value("status", ""), "fired") << kv_.Stored();
  EXPECT_EQ(rows.at("once").value("last_fired_at", ""), "2026-12-14T13:30:01Z") << kv_.Stored();
}

// The store cannot give the state for longer than the tries that follow a failed read, and then
// serves again without a ready event. The next store, held for the unread state, reads it again
// after a pause: the state stored then keeps the stored run, which is not caught up, and holds
// the schedule pushed meanwhile.
TEST_F(SchedulerModuleTest, AStoreHeldForTheUnreadStateReadsItAgain) {
  kv_.SetStored(R"({"schedules":[{"schedule_id":"once","run_at":"2026-12-14T13:00:00Z",)"
                R"("status":"fired","last_fired_at":"2026-12-14T13:00:04Z"}]})");
  kv_.FailGet("database is starting");
  StartAndReady();
  const std::string once = R"({"schedule_id":"once","plugin_name":"probe","action":"scan",)"
                           R"("run_at":"2026-12-14T13:00:00Z","enabled":true,"catch_up":true})";
  Push(1, R"({"schedules":[)" + once + "]}");
  NextAck(1, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(clock().AdvanceUntil(
      [&] { return records_->Has("schedule runtime state still unread"); }, 5s));
  EXPECT_TRUE(kv_.Sets().empty());

  kv_.FailGet("");
  Push(2, R"({"schedules":[)" + once +
              R"(,{"schedule_id":"next","plugin_name":"probe","action":"scan",)"
              R"("run_at":"2026-12-15T13:00:00Z","enabled":true}]})");
  NextAck(2, config::v1::SYNC_RESULT_APPLIED);
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 500ms));
  Advance(500ms);
  ASSERT_TRUE(kv_.WaitForSets(1));
  ASSERT_TRUE(module_->Stop());
  EXPECT_FALSE(records_->Has("catch-up firing one-time schedule"));
  EXPECT_TRUE(Commands().empty());
  const auto rows = Rows(kv_.Sets()[0]);
  EXPECT_EQ(rows.at("once").value("status", ""), "fired") << kv_.Sets()[0];
  EXPECT_EQ(rows.at("once").value("last_fired_at", ""), "2026-12-14T13:00:04Z") << kv_.Sets()[0];
  EXPECT_EQ(rows.at("next").value("status", ""), "active") << kv_.Sets()[0];
}

}  // namespace
}  // namespace belmoric::scheduler
