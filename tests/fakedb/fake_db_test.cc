/*
 * Tests that drive the fake configuration store mostly through the SDK's client and then look at
 * its rows, declarations and recorded requests directly. A client call becomes a method name and a
 * JSON request, goes through ClientOf into Handle, and comes back as a payload that the client
 * decodes. Raw Handle calls cover requests that the tests write by hand, such as malformed ones.
 * The later tests swap the fixture for simulated time, a state file opened twice, or a test bus.
 */
#include "tests/fakedb/fake_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/testing/manual_wall_clock.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/core/exchanges.h"
#include "internal/module/testing/module_testing.h"
#include "plugin-sdk/sdk/config_store.h"

namespace belmoric::fakedb {
namespace {

using configsync::Declaration;
using configsync::Entry;
using configsync::UnixTime;
using ::testing::ElementsAre;
using ::testing::Field;

// The manual clocks that start here are const and stay put, so a stamp made by the fake equals
// this value and whole entries can be compared.
constexpr UnixTime kNow{std::chrono::seconds(1'700'000'000)};

// The SDK's client, handing each request straight to the fake as the bus would.
std::shared_ptr<sdk::ConfigStore> ClientOf(const std::shared_ptr<FakeDB>& db) {
  // The callback holds its own reference to the fake, so a client keeps the store alive even after
  // the test's pointer is gone.
  return sdk::NewConfigStoreWithCaller(
      [db](const std::string& method, const std::string& request) -> base::Result<std::string> {
        core::RpcReply reply = db->Handle(method, "agent-core:test", request);
        // A reply error becomes the call's error. A refusal written in the payload, such as a
        // "success":false reply, passes through as a value and is left to the client to read.
        if (reply.error) return base::Fail(*reply.error);
        return reply.payload;
      });
}

class FakeDBTest : public ::testing::Test {
 protected:
  // The fake keeps this clock's address, so the clock is declared first: built before the store
  // and destroyed after it.
  const base::testing::ManualWallClock clock_{kNow};
  // Without a state file nothing carries over from one test to the next.
  std::shared_ptr<FakeDB> db_ = *FakeDB::New({.state_file = std::nullopt, .clock = &clock_});
  std::shared_ptr<sdk::ConfigStore> store_ = ClientOf(db_);
};

// Follows one row through its stored, applied and rejected slots. The last argument of SetApplied
// names the stored version that the recording consumes.
TEST_F(FakeDBTest, SlotsMoveAsTheEngineRecordsOutcomes) {
  ASSERT_TRUE(store_->SetStored("agent.x", R"({"a":1})", 3, "h3"));
  // A recording of another version leaves the waiting document alone; its own version consumes it.
  ASSERT_TRUE(store_->SetApplied("agent.x", R"({"a":0})", 2, "h2", 2));
  EXPECT_EQ(db_->Row("agent.x")->StoredVersion, 3u);
  ASSERT_TRUE(store_->SetApplied("agent.x", R"({"a":1})", 3, "h3", 3));
  ASSERT_TRUE(store_->SetRejected("agent.x", 4));

  auto row = store_->Get("agent.x");
  ASSERT_TRUE(row) << row.error().Message();
  ASSERT_TRUE(row->has_value());
  // The stored fields are left out of the expected entry, so they must be back at their defaults:
  // version 3 was consumed. Rejecting version 4 leaves applied version 3 as it was.
  EXPECT_EQ(**row, (Entry{.ConfigType = "agent.x",
                          .AppliedConfig = R"({"a":1})",
                          .AppliedVersion = 3,
                          .AppliedHash = "h3",
                          .AppliedAt = kNow,
                          .RejectedVersion = 4,
                          .UpdatedAt = kNow}));

  ASSERT_TRUE(store_->SetStored("agent.x", "{}", 5, "h5"));
  // Clearing depends on the version: 6 does not match the waiting 5, so the call succeeds and
  // changes nothing. The call with 5 then empties the slot.
  ASSERT_TRUE(store_->ClearStored("agent.x", 6));
  EXPECT_EQ(db_->Row("agent.x")->StoredVersion, 5u);
  ASSERT_TRUE(store_->ClearStored("agent.x", 5));
  EXPECT_EQ(db_->Row("agent.x")->StoredVersion, 0u);
  EXPECT_TRUE(db_->Row("agent.x")->StoredConfig.empty());

  ASSERT_TRUE(store_->SetStored("agent.y", "{}", 1, "h"));
  auto listed = store_->List();
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre(Field(&Entry::ConfigType, "agent.x"),
                                   Field(&Entry::ConfigType, "agent.y")));
  ASSERT_TRUE(store_->Delete("agent.x"));
  EXPECT_FALSE(db_->Row("agent.x"));
  // Two layers are checked: the outer result says the call worked, the inner optional says there
  // is no such row.
  auto missing = store_->Get("agent.x");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(FakeDBTest, DeclarationsAreKeptReplacedHashedAndDeletedByOwner) {
  ASSERT_TRUE(store_->Declare(
      {.ConfigType = "agent.x", .Schema = R"({ "type" : "object" })", .Version = "1"}));
  auto first_hash = store_->DeclarationsHash();
  ASSERT_TRUE(first_hash);
  // The length is checked and, further down, that the hash changes with the declarations; the
  // value itself is not pinned.
  EXPECT_EQ(first_hash->size(), 64u);
  // Declaring a type again replaces the earlier declaration: the list below holds one agent.x,
  // with version 2.
  ASSERT_TRUE(store_->Declare({.ConfigType = "agent.x", .Schema = "{}", .Version = "2"}));
  auto second_hash = store_->DeclarationsHash();
  ASSERT_TRUE(second_hash);
  EXPECT_NE(*first_hash, *second_hash);

  // Put straight into the fake, past the client, so it carries no DeclaredAt, while the one
  // declared through the client is stamped kNow.
  db_->PutDeclaration({.ConfigType = "inventory.y", .Schema = "{}", .OwnerPlugin = "inventory"});
  // A row of the same type, so that deleting by owner can be seen to remove the row along with the
  // declaration.
  db_->PutRow({.ConfigType = "inventory.y", .AppliedVersion = 1});
  auto declarations = store_->ListDeclarations();
  ASSERT_TRUE(declarations);
  EXPECT_THAT(
      *declarations,
      ElementsAre(
          Declaration{.ConfigType = "agent.x", .Schema = "{}", .Version = "2", .DeclaredAt = kNow},
          Declaration{.ConfigType = "inventory.y", .Schema = "{}", .OwnerPlugin = "inventory"}));

  ASSERT_TRUE(store_->DeleteByOwner("inventory"));
  EXPECT_THAT(db_->Declarations(), ElementsAre(Field(&Declaration::ConfigType, "agent.x")));
  EXPECT_FALSE(db_->Row("inventory.y"));
}

TEST_F(FakeDBTest, MisbehavesPerMethodAsTold) {
  // Misbehaviour is set by method name, so these four settings stand side by side.
  db_->Refuse("set_applied_config", "disk full");
  db_->Refuse("get_config", "table locked");
  db_->Refuse("list_configs", "table locked");
  db_->AnswerNotJson("set_rejected_config");

  auto applied = store_->SetApplied("agent.x", "{}", 1, "h", 1);
  ASSERT_FALSE(applied);
  // The text after the colon is the reason given to Refuse; the words before it differ from call
  // to call.
  EXPECT_EQ(applied.error().Message(), "set_applied_config failed: disk full");
  auto got = store_->Get("agent.x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "get_config for agent.x: table locked");
  auto listed = store_->List();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "list_configs: table locked");
  auto rejected = store_->SetRejected("agent.x", 1);
  ASSERT_FALSE(rejected);
  // Just the start is compared, because the rest is the decoder's own wording.
  EXPECT_THAT(rejected.error().Message(),
              ::testing::StartsWith("decode set_rejected_config response: "));
  // Both failed changes above named agent.x, and neither left a row behind.
  EXPECT_FALSE(db_->Row("agent.x"));

  db_->Heal("set_applied_config");
  EXPECT_TRUE(store_->SetApplied("agent.x", "{}", 1, "h", 1));

  // An unknown method fails through the reply's error, whereas a malformed request to a known
  // method gets an ordinary payload with "success":false.
  auto unknown = db_->Handle("drop_everything", "agent-core:test", "{}");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->Message(), "unknown method drop_everything");
  EXPECT_EQ(db_->Handle("delete_config", "s", "[1]").payload,
            R"({"success":false,"error":"malformed request: not a JSON object"})");

  // Two entries, the refused attempt and the one after Heal: a request is recorded even when it is
  // refused.
  EXPECT_THAT(db_->Requests("set_applied_config"),
              ElementsAre(Field(&RecordedRequest::source, "agent-core:test"),
                          Field(&RecordedRequest::source, "agent-core:test")));
  EXPECT_EQ(db_->Requests("get_config")[0].payload, R"({"config_type":"agent.x"})");
}

TEST_F(FakeDBTest, AMalformedChangeChangesNothing) {
  db_->PutRow({.ConfigType = "agent.x", .StoredVersion = 2});
  // The consumed version 2 matches the waiting version 2, so a store that emptied the slot before
  // checking "actual" would leave StoredVersion at 0 here.
  EXPECT_EQ(db_->Handle("set_applied_config", "s",
                        R"({"config_type":"agent.x","actual":"not base64!","version":2,)"
                        R"("consumed_stored_version":2})")
                .payload,
            R"({"success":false,"error":"malformed request: \"actual\" is not padded base64"})");
  // The whole entry is compared, so an UpdatedAt stamp left by the failed change would show as
  // well.
  EXPECT_EQ(db_->Row("agent.x"), (Entry{.ConfigType = "agent.x", .StoredVersion = 2}));
  EXPECT_EQ(
      db_->Handle("clear_stored_config", "s", R"({"config_type":"agent.x","version":-2})").payload,
      R"({"success":false,"error":"malformed request: \"version\" is not a whole number"})");
  EXPECT_EQ(db_->Row("agent.x")->StoredVersion, 2u);
}

// Time moves by Advance, so the delay of 3 s and the hour below cost no real waiting.
class FakeDBTimedTest : public ::testing::Test, protected base::testing::SimulatedTime {};

TEST_F(FakeDBTimedTest, DelayedAndSilentMethodsHoldTheirAnswer) {
  auto db = FakeDB::New();
  db->Delay("get_config", std::chrono::seconds(3));
  db->Silence("clear_stored_config");
  // Declared before the threads that write them; they are read after join, which is what makes the
  // reads free of races.
  core::RpcReply delayed, silent;
  std::jthread get(
      [&] { delayed = db->Handle("get_config", "s", R"({"config_type":"agent.x"})"); });
  // The timer must be pending before time moves; advancing earlier would start the 3 s from a
  // later moment. After 2 s it is still pending, and 1 s more reaches 3.
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(std::chrono::seconds(2));
  EXPECT_EQ(clock().Pending(), 1u);
  Advance(std::chrono::seconds(1));
  get.join();
  EXPECT_EQ(delayed.payload, R"({"found":false})");

  std::jthread clear([&] { silent = db->Handle("clear_stored_config", "s", "{}"); });
  // A silenced call is awaited by request count instead of by timer: the get was the first
  // request, this is the second.
  ASSERT_TRUE(db->WaitForRequests(2));
  Advance(std::chrono::hours(1));
  // Stop releases the held call with an error; without it the join below would wait for ever.
  db->Stop();
  clear.join();
  ASSERT_TRUE(silent.error);
  EXPECT_EQ(silent.error->Message(), "fake store stopped");
}

TEST(FakeDBStateTest, AStateFileCarriesRowsAndDeclarationsToTheNextStore) {
  base::testing::TempDir dir;
  const auto path = dir.path() / "config-store.json";
  const base::testing::ManualWallClock clock{kNow};
  {
    // The scope ends the first store, both the pointer here and the client's reference, before the
    // same path is opened again.
    auto db = FakeDB::New({.state_file = path, .clock = &clock});
    ASSERT_TRUE(db);
    auto store = ClientOf(*db);
    ASSERT_TRUE(store->SetStored("agent.x", "doc\n", 7, "h7"));
    ASSERT_TRUE(
        store->Declare({.ConfigType = "agent.x", .Schema = R"({"b":1,"a":2})", .Version = "v"}));
  }
  auto reopened = FakeDB::New({.state_file = path, .clock = &clock});
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ((*reopened)->Row("agent.x"), (Entry{.ConfigType = "agent.x",
                                                .StoredConfig = "doc\n",
                                                .StoredVersion = 7,
                                                .StoredHash = "h7",
                                                .StoredAt = kNow,
                                                .UpdatedAt = kNow}));
  // The schema went in as {"b":1,"a":2} and comes back with its keys sorted, so compare against
  // the normalised form.
  EXPECT_THAT((*reopened)->Declarations(), ElementsAre(Declaration{.ConfigType = "agent.x",
                                                                   .Schema = R"({"a":2,"b":1})",
                                                                   .Version = "v",
                                                                   .DeclaredAt = kNow}));
}

TEST(FakeDBBusTest, ServesTheStoreExchangeAndAnnouncesItselfReady) {
  auto bus = module::testing::NewTestBus();
  auto db = FakeDB::New();
  ASSERT_TRUE(db->Serve(*bus));
  // Subscribed before PublishReady, since a publisher keeps nothing for late subscribers. The
  // prefix matches because the topic is "ready." followed by an identity that starts with
  // "database.".
  auto events = bus->Subscribe(std::string(core::kPluginEventExchange), {"ready.database"});
  ASSERT_TRUE(events);

  auto identity = db->PublishReady(*bus);
  ASSERT_TRUE(identity);
  EXPECT_THAT(*identity, ::testing::MatchesRegex("database\\.[a-zA-Z0-9]{8}"));
  auto ready = module::testing::NextFrame(**events);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->topic, "ready." + *identity);
  EXPECT_EQ(ready->envelope.source(), *identity);

  core::RpcReply reply =
      bus->Request(std::string(core::kDatabaseConfigExchange), "get_config", "agent-core:scheduler",
                   {}, R"({"config_type":"agent.x"})", std::chrono::seconds(5));
  ASSERT_FALSE(reply.error) << reply.error->Message();
  EXPECT_EQ(reply.payload, R"({"found":false})");
  // One request: announcing readiness is not counted among them.
  ASSERT_EQ(db->Requests().size(), 1u);
  EXPECT_EQ(db->Requests()[0].source, "agent-core:scheduler");
  db->Stop();
}

}  // namespace
}  // namespace belmoric::fakedb
