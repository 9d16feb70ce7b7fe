/*
 * Runs a configuration sync manager against a fake store over one test bus and checks both ends of
 * the exchange. A test pushes a document on the sync exchange or leaves one waiting in the store,
 * then reads the acknowledgement from a subscribed socket and compares the requests and the row
 * the store has kept. ConfigSyncEndToEnd holds the wiring that both fixtures share. A document
 * that should be waiting must be put in the store before Start, since initialising the manager is
 * what picks it up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/base/testing/simulated_clock.h"
#include "internal/configbridge/core_bus.h"
#include "internal/configbridge/db_store.h"
#include "internal/core/exchanges.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/module/testing/module_testing.h"
#include "plugin-sdk/sdk/configsync/compute_hash.h"
#include "plugin-sdk/sdk/configsync/manager.h"
#include "plugin-sdk/sdk/configsync/testing/fake_handler.h"
#include "tests/fakedb/fake_db.h"

namespace belmoric {
namespace {

using config::v1::ConfigSyncAck;
using config::v1::SyncResult;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Pair;
using ::testing::StartsWith;

constexpr std::string_view kType = "agent.runtime";
constexpr std::string_view kSource = "agent-core:agent-config";

std::string HashOf(std::string_view document) {
  return configsync::ComputeHash(document).value();
}

std::string PushBytes(std::uint64_t version, std::string_view document, bool with_hash = true) {
  config::v1::ConfigSyncPush push;
  push.set_config_type(std::string(kType));
  push.set_version(version);
  push.set_desired_config(std::string(document));
  if (with_hash) push.set_content_hash(HashOf(document));
  return push.SerializeAsString();
}

std::vector<std::string> Methods(const std::vector<fakedb::RecordedRequest>& requests) {
  std::vector<std::string> methods;
  for (const auto& request : requests)
    methods.push_back(request.method);
  return methods;
}

// The engine of one host module with one owner, on the bridge and the bus-backed store, and the
// fake store serving the real bus.
class ConfigSyncEndToEnd {
 protected:
  // The order matters: Initialize already sends requests to the store and may acknowledge a
  // waiting document, so the store has to be serving and the acknowledgement socket subscribed
  // before it runs.
  void Start() {
    ASSERT_TRUE(db_->Serve(*bus_));
    auto acks = bus_->Subscribe(std::string(configsync::kAckExchange), {});
    ASSERT_TRUE(acks);
    acks_ = *acks;
    bridge_ =
        configbridge::CoreBus::NewCoreBus(bus_, std::string(kSource), logging::Logger(records_));
    auto store = configbridge::NewDBStore(bus_, std::string(kSource));
    // One store object fills both store parameters. "v7" is the declaration version that later
    // shows up in the declare request and in each acknowledgement.
    manager_ =
        configsync::Manager::NewManager(bridge_, store, store, logging::Logger(records_), "v7");
    ASSERT_TRUE(manager_->Register(handler_));
    manager_->Initialize();
  }
  // The store is stopped first so that a request it still holds is let go before the bridge
  // closes. The bridge is null when Start gave up early on a failed assertion.
  void Stop() {
    db_->Stop();
    if (bridge_) bridge_->Close();
  }

  void Push(const std::string& payload) {
    ASSERT_TRUE(bus_->Publish(std::string(configsync::kSyncExchange), std::string(kType),
                              "backend-relay", {}, payload));
  }

  // Members are destroyed in reverse order, so the manager goes before the bridge, and the bus,
  // declared first, is released last.
  const std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  const std::shared_ptr<fakedb::FakeDB> db_ = fakedb::FakeDB::New();
  const std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  const std::shared_ptr<configsync::testing::FakeHandler> handler_ =
      std::make_shared<configsync::testing::FakeHandler>(std::string(kType));
  bus::socket::SocketPtr acks_;
  std::shared_ptr<configbridge::CoreBus> bridge_;
  std::shared_ptr<configsync::Manager> manager_;
};

class ConfigSyncE2ETest : public ::testing::Test, protected ConfigSyncEndToEnd {
 protected:
  void TearDown() override { Stop(); }

  // The next acknowledgement on the bus, checked for what every acknowledgement carries.
  ConfigSyncAck NextAck(std::uint64_t version, SyncResult result) {
    // A missing frame is recorded as a failure and an empty acknowledgement is returned, so the
    // caller's comparisons still run without touching an absent frame.
    auto frame = module::testing::NextFrame(*acks_, std::chrono::seconds(10));
    EXPECT_TRUE(frame);
    if (!frame) return {};
    EXPECT_EQ(frame->topic, kType);
    EXPECT_EQ(frame->envelope.source(), kSource);
    // Version and result travel twice, in the envelope's metadata and in the payload. Both are
    // checked against the same arguments, so they cannot drift apart unnoticed.
    EXPECT_THAT(bus::v1::MetadataOf(frame->envelope),
                ElementsAre(Pair("config_type", std::string(kType)),
                            Pair("result", config::v1::SyncResult_Name(result)),
                            Pair("version", std::to_string(version))));
    ConfigSyncAck ack;
    EXPECT_TRUE(ack.ParseFromString(frame->envelope.payload()));
    EXPECT_EQ(ack.config_type(), kType);
    EXPECT_EQ(ack.version(), version);
    EXPECT_EQ(ack.result(), result);
    EXPECT_EQ(ack.declaration_version(), "v7");
    return ack;
  }
};

TEST_F(ConfigSyncE2ETest, AWaitingDocumentIsAppliedAtStartAndRecordedAsConsumed) {
  const std::string waiting = R"({"level":3})";
  db_->PutRow({.ConfigType = std::string(kType),
               .StoredConfig = waiting,
               .StoredVersion = 3,
               .StoredHash = HashOf(waiting)});
  Start();

  ConfigSyncAck ack = NextAck(3, config::v1::SYNC_RESULT_APPLIED);
  EXPECT_EQ(ack.actual_config(), waiting);
  EXPECT_EQ(ack.actual_hash(), HashOf(waiting));
  EXPECT_EQ(ack.error_message(), "");

  // The log is read without waiting, so this test also relies on the applied state reaching the
  // store before the acknowledgement goes out.
  const auto requests = db_->Requests();
  EXPECT_THAT(Methods(requests),
              ElementsAre("declare_config_type", "get_config", "set_applied_config"));
  for (const auto& request : requests)
    EXPECT_EQ(request.source, kSource);
  EXPECT_EQ(requests[0].payload,
            R"({"config_type":"agent.runtime","schema":{"type":"object"},"version":"v7"})");
  // The document is sent as base64 in "actual". The consumed version 3 equals the row's stored
  // version, which makes the store empty the stored slot within this same request.
  EXPECT_EQ(requests[2].payload,
            R"({"config_type":"agent.runtime","actual":"eyJsZXZlbCI6M30=","version":3,"hash":")" +
                HashOf(waiting) + R"(","consumed_stored_version":3})");

  auto row = db_->Row(std::string(kType));
  ASSERT_TRUE(row);
  // Version 0 with an empty document is what a cleared slot looks like; the document now lives
  // only in the applied fields.
  EXPECT_EQ(row->StoredVersion, 0u);
  EXPECT_EQ(row->StoredConfig, "");
  EXPECT_EQ(row->AppliedConfig, waiting);
  EXPECT_EQ(row->AppliedVersion, 3u);
  EXPECT_EQ(row->AppliedHash, HashOf(waiting));
  EXPECT_THAT(db_->Declarations(),
              ElementsAre(AllOf(Field(&configsync::Declaration::ConfigType, std::string(kType)),
                                Field(&configsync::Declaration::Schema, R"({"type":"object"})"),
                                Field(&configsync::Declaration::Version, "v7"))));
}

// The cases share one manager, handler and store and must run in this order, since each expects
// what earlier ones left. The applied version goes from 4 to 5 and stays there once version 6 is
// refused, while the rejected version stays at 6 through the two failures that follow.
TEST_F(ConfigSyncE2ETest, PushesAreAcknowledgedAndRecordedInTheStore) {
  Start();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string payload;
    std::uint64_t version;
    SyncResult result;
    std::string actual;  // acknowledged actual state
    std::string error;   // acknowledged error, or its beginning
    // Just the requests this case adds to the log. The undecodable payload adds none, and its
    // acknowledgement carries version 0 because no version could be read from it.
    std::vector<std::string> store_methods;
    std::uint64_t applied_version;  // in the row afterwards
    std::uint64_t rejected_version;
  };
  const std::string four = R"({"level":4})";
  const std::vector<Case> cases = {
      {"applied",
       [] {},
       PushBytes(4, four),
       4,
       config::v1::SYNC_RESULT_APPLIED,
       four,
       "",
       {"set_applied_config"},
       4,
       0},
      {"same content",
       [] {},
       PushBytes(5, four),
       5,
       config::v1::SYNC_RESULT_NO_CHANGE,
       four,
       "",
       {"set_applied_config"},
       5,
       0},
      {"refused",
       [&] { handler_->FailValidate("too loud"); },
       PushBytes(6, R"({"level":99})"),
       6,
       config::v1::SYNC_RESULT_REJECTED,
       "",
       "validation failed: too loud",
       {"set_rejected_config"},
       5,
       6},
      {"apply fails",
       [&] {
         // The refusal set by the previous case stays in force until lifted; without this line the
         // document would fail validation and never reach the apply step.
         handler_->FailValidate(std::nullopt);
         handler_->FailApply("device gone");
       },
       PushBytes(7, R"({"level":7})"),
       7,
       config::v1::SYNC_RESULT_FAILED,
       "",
       "apply failed: device gone",
       {"clear_stored_config"},
       5,
       6},
      {"undecodable",
       [] {},
       "\xff\xff",
       0,
       config::v1::SYNC_RESULT_FAILED,
       "",
       "unmarshal failed: ",
       {},
       5,
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // The log keeps growing from Start onwards, so each case remembers its length and later looks
    // only at what came after.
    const std::size_t before = db_->Requests().size();
    Push(c.payload);
    ConfigSyncAck ack = NextAck(c.version, c.result);
    EXPECT_EQ(ack.actual_config(), c.actual);
    // Where no actual state is acknowledged the hash must be empty too, not the hash of an empty
    // document.
    EXPECT_EQ(ack.actual_hash(), c.actual.empty() ? "" : HashOf(c.actual));
    if (c.error.empty()) {
      EXPECT_EQ(ack.error_message(), "");
    } else {
      EXPECT_THAT(ack.error_message(), StartsWith(c.error));
    }
    // A failed apply is acknowledged before its stored slot is cleared.
    ASSERT_TRUE(db_->WaitForRequests(before + c.store_methods.size()));
    const auto requests = db_->Requests();
    // The whole tail is compared, so an extra request that has arrived by now fails the case as
    // well as a wrong one.
    EXPECT_THAT(Methods({requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()}),
                ::testing::ElementsAreArray(c.store_methods));
    auto row = db_->Row(std::string(kType));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->AppliedVersion, c.applied_version);
    EXPECT_EQ(row->RejectedVersion, c.rejected_version);
  }
  // Version 7 was never stored, so this request changes no row; it still has to name the version
  // that failed.
  EXPECT_EQ(db_->Requests("clear_stored_config").at(0).payload,
            R"({"config_type":"agent.runtime","version":7})");
  // The matching hash was answered without the owner being asked to validate or apply again.
  EXPECT_THAT(handler_->Calls(), ::testing::Contains(R"(Apply {"level":4})").Times(1));
}

// Bases are constructed in the order listed and destroyed in reverse, so simulated time is set up
// before the bus, store and other members are built and outlives them.
class ConfigSyncSilentStoreTest : public ::testing::Test,
                                  protected base::testing::SimulatedTime,
                                  protected ConfigSyncEndToEnd {
 protected:
  void TearDown() override { Stop(); }
};

TEST_F(ConfigSyncSilentStoreTest, AStoreThatDoesNotAnswerFailsTheOperationAfterFiveSeconds) {
  Start();
  ASSERT_TRUE(handler_->Apply(R"({"level":1})"));
  // PutRow writes the row directly and adds nothing to the request log, so the counts taken below
  // are not affected by it.
  db_->PutRow({.ConfigType = std::string(kType), .AppliedVersion = 2});
  db_->Silence("get_config");
  const std::size_t before = db_->Requests().size();
  const std::size_t reads_before = db_->Requests("get_config").size();

  // The result is declared before the thread that writes it, so it outlives the thread even when
  // an assertion returns early, and it is read only after the join.
  base::Result<> refreshed;
  std::jthread refresh([&] { refreshed = manager_->RefreshSnapshot(std::string(kType)); });
  ASSERT_TRUE(db_->WaitForRequests(before + 1));
  // Time may be advanced only once the request's timeout is pending; otherwise the step could pass
  // before the timer exists. After 4 seconds the timer must still be pending, and the fifth second
  // sets it off.
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(std::chrono::seconds(4));
  EXPECT_EQ(clock().Pending(), 1u);
  Advance(std::chrono::seconds(1));
  refresh.join();

  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().Message(),
            "read store entry for agent.runtime: get_config RPC: request to "
            "exchange='database.v1.config' method='get_config' timed out after 5s");
  EXPECT_EQ(db_->Requests("get_config").size(), reads_before + 1);  // no retry
  // A failed refresh is reported to its caller alone: no acknowledgement goes out on the bus.
  EXPECT_TRUE(module::testing::NothingQueued(*acks_));
}

}  // namespace
}  // namespace belmoric
