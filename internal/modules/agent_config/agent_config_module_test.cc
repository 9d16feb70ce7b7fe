/*
 * Drives the module from outside, as a backend and a plugin manager would: the fixture puts rows
 * into a fake store, publishes ready events and pushes, and reads acknowledgements and autostart
 * announcements from two subscriber sockets. The module works on its own listener task, so tests
 * wait for a log record, a request count or a frame before they check that something did not
 * happen. The recorder keeps its records for the whole test, so waiting twice for the same message
 * proves nothing new. Two derived fixtures add a simulated clock for time-outs and back-off.
 */
#include "internal/modules/agent_config/agent_config_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/core/exchanges.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/module/testing/module_testing.h"
#include "plugin-sdk/sdk/configsync/compute_hash.h"
#include "tests/fakedb/fake_db.h"
#include "tests/fakedb/raw_event_bus.h"

namespace belmoric::agent_config {
namespace {

using config::v1::ConfigSyncAck;
using config::v1::SyncResult;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Acknowledgements are compared with this text as it stands, so its key order and spacing are part
// of the expectation.
constexpr std::string_view kHeartbeat45 =
    R"({"heartbeat_interval_seconds":45,"plugin_start_timeout_seconds":60,)"
    R"("rpc_default_timeout_seconds":10,"manifest_interval_seconds":330,)"
    R"("manifest_connect_jitter_seconds":60})";

// Uses the engine's own hash function, so the hash of a row or push always fits its document.
std::string HashOf(std::string_view document) {
  return configsync::ComputeHash(document).value();
}

// Keeps the order of the requests, so comparing with ElementsAre checks the sequence and also
// rules out extra requests.
std::vector<std::string> Methods(const std::vector<fakedb::RecordedRequest>& requests) {
  std::vector<std::string> methods;
  for (const auto& request : requests)
    methods.push_back(request.method);
  return methods;
}

std::string PushBytes(std::string_view type, std::uint64_t version, std::string_view document) {
  config::v1::ConfigSyncPush push;
  push.set_config_type(std::string(type));
  push.set_version(version);
  push.set_desired_config(std::string(document));
  // The hash fits the document, so a push that is rejected is rejected for its content.
  push.set_content_hash(HashOf(document));
  return push.SerializeAsString();
}

// The module on the real bus and the real configuration store, with the fake "database" store
// serving the bus, a backend's view of the acknowledgements and the plugin manager's view of
// "plugin.v1.event".
class AgentConfigModuleTest : public ::testing::Test {
 protected:
  // The store serves the bus and both sockets are subscribed before a test starts the module, so
  // nothing published early is lost. "1.2.3" is the version NextAck expects in each
  // acknowledgement.
  void SetUp() override {
    dir_.Write("belmoric.conf", "");
    ASSERT_TRUE(config::LoadAgent(dir_.File("belmoric.conf")));
    ASSERT_TRUE(config::SetAgentVersion("1.2.3"));
    ASSERT_TRUE(db_->Serve(*bus_));
    acks_ = *bus_->Subscribe(std::string(configsync::kAckExchange), {});
    // The prefix keeps the ready events, which travel on the same exchange, out of this socket;
    // without it the NothingQueued checks on events_ would trip over them.
    events_ = *bus_->Subscribe(std::string(core::kPluginEventExchange), {"autostart."});
  }
  void TearDown() override {
    db_->Stop();
    // Also holds for a test that has stopped the module itself, as a second Stop does nothing and
    // succeeds.
    EXPECT_TRUE(module_.Stop());
  }

  void StartModule() {
    // Without an agent configuration the start roster stays empty; Start does not use the last
    // argument at all.
    ASSERT_TRUE(module_.Start(base::Context::Background(), module_.Name(), bus_, nullptr, nullptr));
  }
  // Publishes a ready event and waits until the engine has started.
  void ReadyAndWait() {
    ASSERT_TRUE(db_->PublishReady(*bus_));
    // This record is the last step of initializeSync, so the requests of start-up are over by then
    // and a later ready event takes the catch-up path.
    ASSERT_TRUE(records_->WaitFor("agent config sync initialized"));
  }
  void Push(std::string_view type, std::uint64_t version, std::string_view document) {
    ASSERT_TRUE(bus_->Publish(std::string(configsync::kSyncExchange), std::string(type),
                              "backend-relay", {}, PushBytes(type, version, document)));
  }
  // Takes exactly one frame, so acknowledgements have to be asked for in the order they are sent.
  // It uses EXPECT throughout because ASSERT cannot return from a function with a result; on
  // time-out the test fails and an empty message comes back.
  ConfigSyncAck NextAck(std::string_view type, std::uint64_t version, SyncResult result) {
    auto frame = module::testing::NextFrame(*acks_, std::chrono::seconds(10));
    EXPECT_TRUE(frame);
    if (!frame) return {};
    EXPECT_EQ(frame->envelope.source(), kModuleName);
    ConfigSyncAck ack;
    EXPECT_TRUE(ack.ParseFromString(frame->envelope.payload()));
    EXPECT_EQ(ack.config_type(), type);
    EXPECT_EQ(ack.version(), version);
    EXPECT_EQ(ack.result(), result) << ack.error_message();
    EXPECT_EQ(ack.declaration_version(), "1.2.3");
    return ack;
  }
  // The payload names the configuration type that changed and not the new list, which a receiver
  // has to read from the configuration.
  void ExpectAutostartChanged() {
    auto frame = module::testing::NextFrame(*events_, std::chrono::seconds(10));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->topic, "autostart.changed");
    EXPECT_EQ(frame->envelope.source(), kModuleName);
    EXPECT_EQ(frame->envelope.payload(), "agent.plugins");
    EXPECT_TRUE(frame->envelope.metadata().empty());
  }

  base::testing::TempDir dir_;
  const std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::testing::ScopedDefaultLogger installed_{records_};
  const std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  const std::shared_ptr<fakedb::FakeDB> db_ = fakedb::FakeDB::New();
  bus::socket::SocketPtr acks_;
  bus::socket::SocketPtr events_;
  // Declared last and therefore destroyed first, while the bus, the store, the sockets and the
  // recorder it uses still exist.
  AgentConfigModule module_;
};

TEST_F(AgentConfigModuleTest, FirstReadyDeclaresReadsAndReappliesInHandlerOrder) {
  const std::string plugins = R"({"autostart":["database","auditor"]})";
  // Only the applied fields are filled: a list applied in an earlier run, with nothing new waiting
  // for it.
  db_->PutRow({.ConfigType = "agent.plugins",
               .AppliedConfig = plugins,
               .AppliedVersion = 4,
               .AppliedHash = HashOf(plugins)});
  // Only the stored fields are filled: a document that waits in the store and has never been
  // applied.
  db_->PutRow({.ConfigType = "agent.runtime",
               .StoredConfig = std::string(kHeartbeat45),
               .StoredVersion = 2,
               .StoredHash = HashOf(kHeartbeat45)});
  StartModule();
  // Start alone sends nothing to the store; the first request follows the ready event.
  EXPECT_TRUE(db_->Requests().empty());
  ReadyAndWait();

  // The persisted list is re-applied without an acknowledgement, and announced.
  ExpectAutostartChanged();
  EXPECT_EQ(config::Get("agent.plugins"), config::Value::parse(R"(["database","auditor"])"));
  // The waiting runtime document is applied and acknowledged with its stored version.
  ConfigSyncAck ack = NextAck("agent.runtime", 2, config::v1::SYNC_RESULT_APPLIED);
  EXPECT_EQ(ack.actual_config(), kHeartbeat45);
  EXPECT_EQ(config::Get("agent.heartbeat_interval_seconds"), config::Value(45));
  // The runtime acknowledgement was the first and only one: neither the re-applied list nor the
  // two types without a row sent any.
  EXPECT_TRUE(module::testing::NothingQueued(*acks_));

  const auto requests = db_->Requests();
  // Four types with three requests each. Runtime is the only one with a newly applied document, so
  // its last request writes the applied configuration back where the others read.
  EXPECT_THAT(Methods(requests),
              ElementsAre("declare_config_type", "get_config", "get_config",          // plugins
                          "declare_config_type", "get_config", "set_applied_config",  // runtime
                          "declare_config_type", "get_config", "get_config",    // power events
                          "declare_config_type", "get_config", "get_config"));  // lifecycle
  std::vector<std::string> declared;
  for (const auto& declaration : db_->Declarations()) {
    EXPECT_EQ(declaration.Version, "1.2.3");
    declared.push_back(declaration.ConfigType);
  }
  // The fake store lists declarations by type name, not by arrival, hence the different order from
  // the requests above.
  EXPECT_THAT(declared, ElementsAre("agent.plugin-lifecycle", "agent.plugins", "agent.power-events",
                                    "agent.runtime"));
  for (const auto& request : requests)
    EXPECT_EQ(request.source, kModuleName);

  // A second ready event changes nothing.
  ASSERT_TRUE(db_->PublishReady(*bus_));
  // Waits until the second event has been handled; comparing the counts right after the publish
  // could pass too early.
  ASSERT_TRUE(records_->WaitFor("config sync already initialized, skipping on database restart"));
  EXPECT_EQ(db_->Requests().size(), requests.size());
}

TEST_F(AgentConfigModuleTest, PushesAreAppliedAndAcknowledged) {
  StartModule();
  ReadyAndWait();
  // With no "agent.plugins" row there is no list to re-apply, so start-up announces nothing.
  EXPECT_TRUE(module::testing::NothingQueued(*events_));

  const std::string heartbeat50 =
      R"({"heartbeat_interval_seconds":50,"plugin_start_timeout_seconds":60,)"
      R"("rpc_default_timeout_seconds":10,"manifest_interval_seconds":330,)"
      R"("manifest_connect_jitter_seconds":60})";
  Push("agent.runtime", 7, heartbeat50);
  ConfigSyncAck applied = NextAck("agent.runtime", 7, config::v1::SYNC_RESULT_APPLIED);
  EXPECT_EQ(applied.actual_config(), heartbeat50);
  EXPECT_EQ(applied.actual_hash(), HashOf(heartbeat50));
  // A higher version with the same content: it is acknowledged as version 8, but as no change.
  Push("agent.runtime", 8, heartbeat50);
  ConfigSyncAck same = NextAck("agent.runtime", 8, config::v1::SYNC_RESULT_NO_CHANGE);
  EXPECT_EQ(same.actual_hash(), HashOf(heartbeat50));

  // One bad entry refuses the whole list, although "database" is valid, and a refused list is not
  // announced.
  Push("agent.plugins", 3, R"({"autostart":["database","../x"]})");
  ConfigSyncAck refused = NextAck("agent.plugins", 3, config::v1::SYNC_RESULT_REJECTED);
  EXPECT_EQ(refused.error_message(), R"(validation failed: invalid autostart entry "../x")");
  EXPECT_TRUE(module::testing::NothingQueued(*events_));

  Push("agent.plugins", 4, R"({"autostart":["database"]})");
  NextAck("agent.plugins", 4, config::v1::SYNC_RESULT_APPLIED);
  ExpectAutostartChanged();
  // Version 5 repeats the list of version 4. Without an apply OnApplied does not run, so the
  // plugin manager hears of no change.
  Push("agent.plugins", 5, R"({"autostart":["database"]})");
  NextAck("agent.plugins", 5, config::v1::SYNC_RESULT_NO_CHANGE);
  EXPECT_TRUE(module::testing::NothingQueued(*events_));
}

TEST_F(AgentConfigModuleTest, OnlyTheDatabasePluginStartsSync) {
  StartModule();
  // The topic begins with the listener's prefix "ready.database", so the frame is delivered and it
  // is the check in processReadyEvent that must turn it away.
  ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange),
                            "ready.database-proxy.Ab12Cd34", "database-proxy.Ab12Cd34", {}, ""));
  ASSERT_TRUE(records_->WaitFor("ready event of another plugin ignored"));
  EXPECT_TRUE(db_->Requests().empty());
  // The ignored event has not used anything up: the module still starts on the real one.
  ReadyAndWait();
}

TEST_F(AgentConfigModuleTest, RowsUnreadAtStartAreReadAtTheNextReady) {
  const std::string plugins = R"({"autostart":["monitoring"]})";
  db_->PutRow({.ConfigType = "agent.plugins",
               .AppliedConfig = plugins,
               .AppliedVersion = 4,
               .AppliedHash = HashOf(plugins)});
  // The refused reads do not fail start-up. The engine is recorded as initialised with its rows
  // unread, so the next ready event leads to a catch-up and not to a second engine.
  db_->Refuse("get_config", "database is starting");
  StartModule();
  ReadyAndWait();
  // The applied list exists in the store but could not be read, so there was nothing to re-apply
  // or announce yet.
  EXPECT_TRUE(module::testing::NothingQueued(*events_));

  db_->Heal("get_config");
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ExpectAutostartChanged();
  EXPECT_EQ(config::Get("agent.plugins"), config::Value::parse(R"(["monitoring"])"));

  // Every row read: the next ready event is only logged.
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(records_->WaitFor("config sync already initialized, skipping on database restart"));
}

TEST_F(AgentConfigModuleTest, UndecodableReadyFrameLeavesTheModuleWaiting) {
  // Wraps the test's bus so that bytes can be sent which are not a valid envelope.
  auto raw = std::make_shared<fakedb::RawEventBus>(bus_, std::string(core::kPluginEventExchange));
  ASSERT_TRUE(module_.Start(base::Context::Background(), module_.Name(), raw, nullptr, nullptr));
  // The topic before the newline is a proper database topic, so the frame passes the subscription
  // and fails only when the envelope is decoded.
  ASSERT_TRUE(raw->SendRaw("ready.database.Ab12Cd34\n\xff\xff"));
  ASSERT_TRUE(records_->WaitFor("database ready event decode failure details"));
  auto rejected = records_->RecordsOf("database ready event rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(rejected[0], "reason"),
            "ready event did not match the configuration bridge envelope");
  EXPECT_EQ(logging::testing::AttrText(rejected[0], "action"),
            "event was discarded; database readiness will be retried on the next event");
  // The topic alone must not start synchronisation: a frame that fails to decode is dropped before
  // its topic is looked at.
  EXPECT_TRUE(db_->Requests().empty());

  // The same module and listener go on to accept a well-formed event, so one bad frame does not
  // end the subscription.
  ASSERT_TRUE(raw->SendEvent("ready.database.Ab12Cd34", "database.Ab12Cd34", ""));
  ASSERT_TRUE(records_->WaitFor("agent config sync initialized"));
  EXPECT_FALSE(db_->Requests().empty());
}

// Acknowledgements and declarations carry "0.0.0" when the agent's version is not a usable text;
// with no "agent.plugins" row at all nothing is announced.
TEST_F(AgentConfigModuleTest, DeclaredVersionFallsBackWithoutAUsableAgentVersion) {
  // An empty optional stands for a version that is deleted from the configuration, as opposed to
  // one that is set but unusable.
  struct Case {
    std::string name;
    std::optional<config::Value> version;
  };
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", config::Value("")},
      {"not text", config::Value(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.version) {
      ASSERT_TRUE(config::Set("agent.version", *c.version));
    } else {
      ASSERT_TRUE(config::Delete("agent.version"));
    }
    // Put again in each round so that a document is waiting once more and start-up has something
    // to acknowledge; the acknowledgement is what shows the version.
    db_->PutRow({.ConfigType = "agent.runtime",
                 .StoredConfig = std::string(kHeartbeat45),
                 .StoredVersion = 2,
                 .StoredHash = HashOf(kHeartbeat45)});

    auto initialized = [](const std::vector<logging::Record>& records) {
      return std::ranges::count(records, "agent config sync initialized",
                                &logging::Record::message);
    };
    // Records of earlier rounds remain in the recorder, so the wait is for a count above this one:
    // with one record from the first round, the second waits for two.
    const auto before = initialized(records_->Records());
    // A new module for each case, since an initialised one keeps the version its engine was built
    // with. The fixture's own module_ is never started here.
    AgentConfigModule module;
    ASSERT_TRUE(module.Start(base::Context::Background(), module.Name(), bus_, nullptr, nullptr));
    ASSERT_TRUE(db_->PublishReady(*bus_));
    ASSERT_TRUE(
        records_->WaitUntil([&](const auto& records) { return initialized(records) > before; }));
    EXPECT_EQ(logging::testing::AttrText(
                  records_->RecordsOf("agent config sync initialized").back(), "declared_version"),
              "0.0.0");
    for (const auto& declaration : db_->Declarations())
      EXPECT_EQ(declaration.Version, "0.0.0");
    // Still four in the later rounds, because a declaration takes the place of the earlier one for
    // its type.
    EXPECT_EQ(db_->Declarations().size(), 4u);

    auto frame = module::testing::NextFrame(*acks_, std::chrono::seconds(10));
    ASSERT_TRUE(frame);
    ConfigSyncAck ack;
    ASSERT_TRUE(ack.ParseFromString(frame->envelope.payload()));
    EXPECT_EQ(ack.config_type(), "agent.runtime");
    EXPECT_EQ(ack.declaration_version(), "0.0.0");
    EXPECT_TRUE(module::testing::NothingQueued(*events_));
    // Stopped before the next round, or this module's listener would also react to the next ready
    // event.
    EXPECT_TRUE(module.Stop());
  }
}

class AgentConfigModuleStopTest : public AgentConfigModuleTest,
                                  protected base::testing::SimulatedTime {};

TEST_F(AgentConfigModuleStopTest, StopDuringASlowStartUpIsBoundedAndClosesTheBridge) {
  // The store receives the declaration but gives no answer, so the listener's task hangs in its
  // first request.
  db_->Silence("declare_config_type");
  StartModule();
  // ReadyAndWait would not do here, as start-up never reaches the record it waits for.
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(db_->WaitForRequests(1));
  // The request's time-out has to be pending on the simulated clock before time moves; an earlier
  // advance would not count towards it.
  clock().WaitForPending(1);

  // Stop blocks until the listener's task ends, and that needs the clock to advance, so it runs on
  // a thread of its own.
  std::thread stopper([this] { EXPECT_TRUE(module_.Stop()); });
  // Stop logs this after closing stopChan_, so start-up is sure to see the stop once the request
  // has run out.
  ASSERT_TRUE(records_->WaitFor("stopping agent-config module"));
  // The request in flight runs out; no further declaration or step follows.
  Advance(std::chrono::seconds(5));
  stopper.join();
  EXPECT_TRUE(records_->Has("agent-config module stopped"));
  // One declaration of four: after the time-out there is neither a retry nor a step for the other
  // types.
  EXPECT_THAT(Methods(db_->Requests()), ElementsAre("declare_config_type"));
  EXPECT_FALSE(records_->Has("agent config sync initialized"));

  // A push that would normally be applied draws no acknowledgement, as the bridge that receives
  // pushes is closed.
  ASSERT_TRUE(bus_->Publish(std::string(configsync::kSyncExchange), "agent.runtime", "relay", {},
                            PushBytes("agent.runtime", 1, kHeartbeat45)));
  EXPECT_TRUE(module::testing::NothingQueued(*acks_));
}

// The declarations' back-off on the simulated clock.
class AgentConfigModuleBackOffTest : public AgentConfigModuleTest,
                                     protected base::testing::SimulatedTime {};

// The store refuses declarations while it starts but answers reads: nothing is unread, yet the
// declarations are sent again at the next ready event, and only they.
TEST_F(AgentConfigModuleBackOffTest, DeclarationsRefusedAtStartAreSentAtTheNextReady) {
  db_->Refuse("declare_config_type", "database is starting");
  StartModule();
  // Published without ReadyAndWait, since start-up cannot finish until the loop below has advanced
  // the clock.
  ASSERT_TRUE(db_->PublishReady(*bus_));
  // Three attempts for each of the four types, 500 ms and 1 s apart.
  for (int type = 0; type < 4; ++type) {
    // Waits until the module sleeps towards exactly this deadline before moving the clock;
    // advancing sooner would shift its deadline and the next wait would miss it. Each type takes
    // 1.5 s, so the four take 6 s of simulated time.
    ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + std::chrono::milliseconds(500)));
    Advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + std::chrono::seconds(1)));
    Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(records_->WaitFor("agent config sync initialized"));
  // One record for each type once its three attempts are used up, not one for each attempt.
  EXPECT_EQ(records_->RecordsOf("failed to write config declaration").size(), 4u);
  EXPECT_TRUE(db_->Declarations().empty());
  // The baseline for the slice and the counts below, taken when start-up is over and no request is
  // under way.
  const std::size_t at_start = db_->Requests().size();

  db_->Heal("declare_config_type");
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(db_->WaitForRequests(at_start + 4));
  const auto requests = db_->Requests();
  // Looks only at what was sent after start-up: four declarations and no get_config, because the
  // reads had succeeded the first time.
  EXPECT_THAT(Methods({requests.begin() + static_cast<std::ptrdiff_t>(at_start), requests.end()}),
              ElementsAre("declare_config_type", "declare_config_type", "declare_config_type",
                          "declare_config_type"));
  std::vector<std::string> declared;
  for (const auto& declaration : db_->Declarations())
    declared.push_back(declaration.ConfigType);
  EXPECT_THAT(declared, ElementsAre("agent.plugin-lifecycle", "agent.plugins", "agent.power-events",
                                    "agent.runtime"));

  // Nothing is missed any more.
  ASSERT_TRUE(db_->PublishReady(*bus_));
  ASSERT_TRUE(records_->WaitFor("config sync already initialized, skipping on database restart"));
  // The count has not moved since the catch-up, so the third ready event sent nothing to the
  // store.
  EXPECT_EQ(db_->Requests().size(), at_start + 4);
}

}  // namespace
}  // namespace belmoric::agent_config
