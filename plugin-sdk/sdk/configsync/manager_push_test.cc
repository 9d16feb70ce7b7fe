/*
 * Feeds pushes, dropped-push notices and store failures into the engine through a recording bus, a
 * fake store and a fake owner, then compares what came out. A large table fixes the outcome of a
 * single push, and the separate tests cover sequences in which one event changes how the next is
 * treated. The checks read three traces: the acknowledgements on the bus, the ordered calls on the
 * store and on the owner, and the log records. Each scenario registers its owners before it starts
 * the engine, and the traces are cleared where start-up or earlier pushes would otherwise mix with
 * the calls being checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "internal/base/signal.h"
#include "internal/logging/testing/attr_text.h"
#include "plugin-sdk/sdk/configsync/manager_test_support.h"

namespace belmoric::configsync {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeHandler;
using testing::FakeStore;

// Googletest builds a new fixture object for each TEST_F, so no engine state passes from one test
// to another. The table test runs many scenarios inside one object and therefore has to replace
// the bus and the store itself.
class ManagerPushTest : public ::testing::Test, protected EngineFixture {};

// One row of the outcome table. The defaults describe a cold start with a store and an ordinary
// schema, so a row names only what differs. Designated initializers must follow the order of the
// fields here, so a new field has to be set at the matching place in the rows.
struct PushCase {
  std::string name{};
  // Run after start-up and after any warm push, so a failure set here meets only the push under
  // test. An empty function is skipped.
  std::function<void(FakeHandler&, FakeStore&)> setup{};
  config::v1::ConfigSyncPush push{};
  config::v1::SyncResult result{};
  // The expected hash is worked out from this too: with no document here the hash must be empty,
  // except for a report-only NO_CHANGE.
  std::optional<std::string> actual{};  // the acknowledged actual_config, nothing when empty
  std::string error{};                  // the whole error_message, or its start when `error_prefix`
  // The complete list of writes, in order. Left empty, it asserts that the push wrote nothing to
  // the store.
  std::vector<std::string> store_calls{};
  // The complete list of calls on the owner, in order, so a needless Validate or a second Apply
  // fails the row.
  std::vector<std::string> handler_calls{};
  // An earlier push of the same document applied first, so the type counts as applied.
  bool warm = false;
  // When false, the engine is built without a store although the fixture still has one, and that
  // one must see no writes.
  bool with_store = true;
  bool error_prefix = false;
  // Setting kReportOnlySchema here turns the row into a report-only one, where the owner is asked
  // for its state and is never given the pushed document.
  std::string schema = R"({"type":"object"})";
};

TEST_F(ManagerPushTest, OutcomeOfEachPush) {
  const std::string doc(kDoc);
  const std::string hash = HashOf(kDoc);
  // The fake store lists this call as type, document, version, hash and version again. Warm rows
  // apply version 2 first and then push version 3, so finding 3 here after a NO_CHANGE proves that
  // the applied slot moved to the new version although nothing was applied.
  const std::string applied = "SetApplied agent.x " + doc + " 3 " + hash + " 3";
  // Differs from the pushed text "ignored", which is not even JSON, so a report-only row can pass
  // only if the acknowledged document came from the owner.
  const std::string snapshot = R"({"seen":true})";
  const std::string snapshot_hash = HashOf(snapshot);
  const auto report_only = [&](FakeHandler& handler, FakeStore&) {
    handler.KeepActual();
    handler.SetActual(snapshot);
  };
  // Kept apart so that rows can show how far a push got: validate alone for a refusal, validate
  // then apply for a failed apply.
  const std::string validate = "Validate " + doc, apply = "Apply " + doc;
  // The result tells how far a push got: REJECTED when validation refuses, FAILED when the apply
  // itself fails, PARTIAL when the document is in effect but its state cannot be read or recorded.
  // A matching hash gives NO_CHANGE only once the type has been applied since start; the same push
  // gives APPLIED in the first row and NO_CHANGE in the warm one. Force and an empty hash skip the
  // comparison, so their rows have no GetActual before Validate, while a differing hash costs one.
  const std::vector<PushCase> cases = {
      {.name = "first push after start is applied even when the hash matches",
       .push = Push(kType, 3, doc, hash),
       .result = config::v1::SYNC_RESULT_APPLIED,
       .actual = doc,
       .store_calls = {applied},
       .handler_calls = {validate, apply, "GetActual"}},
      {.name = "refused by validation",
       .setup = [](FakeHandler& h, FakeStore&) { h.FailValidate("bad field"); },
       .push = Push(kType, 3, doc, hash),
       .result = config::v1::SYNC_RESULT_REJECTED,
       .error = "validation failed: bad field",
       .store_calls = {"SetRejected agent.x 3"},
       .handler_calls = {validate}},
      {.name = "refusal recorded or not, the result is the same",
       .setup =
           [](FakeHandler& h, FakeStore& s) {
             h.FailValidate("bad field");
             // A failing call is still listed by the fake, so this row expects SetRejected among
             // the store calls even though nothing was recorded.
             s.Fail("SetRejected", "disk full");
           },
       .push = Push(kType, 3, doc, ""),
       .result = config::v1::SYNC_RESULT_REJECTED,
       .error = "validation failed: bad field",
       .store_calls = {"SetRejected agent.x 3"},
       .handler_calls = {validate}},
      {.name = "apply fails and the stored slot of the version is cleared",
       .setup = [](FakeHandler& h, FakeStore&) { h.FailApply("boom"); },
       .push = Push(kType, 3, doc, hash),
       .result = config::v1::SYNC_RESULT_FAILED,
       .error = "apply failed: boom",
       .store_calls = {"ClearStored agent.x 3"},
       .handler_calls = {validate, apply}},
      {.name = "an owner's exception is that apply's failure",
       .setup = [](FakeHandler& h,
                   FakeStore&) { h.DuringApply([] { throw std::runtime_error("owner fault"); }); },
       .push = Push(kType, 3, doc, ""),
       .result = config::v1::SYNC_RESULT_FAILED,
       .error = "apply failed: handler Apply threw: owner fault",
       .store_calls = {"ClearStored agent.x 3"},
       .handler_calls = {validate, apply}},
      {.name = "actual state cannot be read",
       .setup = [](FakeHandler& h, FakeStore&) { h.FailGetActual("no state"); },
       .push = Push(kType, 3, doc, hash),
       .result = config::v1::SYNC_RESULT_PARTIAL,
       .error = "applied but actual state unavailable: no state",
       .handler_calls = {validate, apply, "GetActual"}},
      {.name = "owner gives no actual state",
       .setup =
           [](FakeHandler& h, FakeStore&) {
             // Without this the fake's Apply would make the pushed document its actual state and
             // hide the value set on the next line.
             h.KeepActual();
             // No value and an empty string are separate cases with separate messages. Both end in
             // PARTIAL with no store call: the slot is neither marked applied nor cleared.
             h.SetActual(std::nullopt);
           },
       .push = Push(kType, 3, doc, hash),
       .result = config::v1::SYNC_RESULT_PARTIAL,
       .error = "applied but actual state unavailable: handler returned nil actual state",
       .handler_calls = {validate, apply, "GetActual"}},
      {.name = "actual state is an empty document",
       .setup =
           [](FakeHandler& h, FakeStore&) {
             h.KeepActual();
             // An empty string is a value, so it passes the check for a missing state and fails
             // only when it is parsed as JSON.
             h.SetActual("");
           },
       .push = Push(kType, 3, doc, hash),
       .result = config::v1::SYNC_RESULT_PARTIAL,
       .error = "applied but actual state is not valid JSON: config document is not valid JSON: ",
       .handler_calls = {validate, apply, "GetActual"},
       .error_prefix = true},
      {.name = "recording the applied state fails",
       .setup = [](FakeHandler&, FakeStore& s) { s.Fail("SetApplied", "disk full"); },
       .push = Push(kType, 3, doc, hash),
       .result = config::v1::SYNC_RESULT_PARTIAL,
       .actual = doc,
       .error = "applied in-memory but failed to persist",
       .store_calls = {applied},
       .handler_calls = {validate, apply, "GetActual"}},
      {.name = "no store",
       .push = Push(kType, 3, doc, hash),
       .result = config::v1::SYNC_RESULT_PARTIAL,
       .actual = doc,
       .error = "config store not initialized",
       .handler_calls = {validate, apply, "GetActual"},
       .with_store = false},
      {.name = "hash matches an applied type: no change, applied slot rewritten",
       .push = Push(kType, 3, doc, hash),
       .result = config::v1::SYNC_RESULT_NO_CHANGE,
       .actual = doc,
       .store_calls = {applied},
       .handler_calls = {"GetActual"},
       .warm = true},
      {.name = "no change even when it cannot be recorded",
       .setup = [](FakeHandler&, FakeStore& s) { s.Fail("SetApplied", "disk full"); },
       .push = Push(kType, 3, doc, hash),
       .result = config::v1::SYNC_RESULT_NO_CHANGE,
       .actual = doc,
       .store_calls = {applied},
       .handler_calls = {"GetActual"},
       .warm = true},
      {.name = "force applies a matching document",
       .push = Push(kType, 3, doc, hash, /*force=*/true),
       .result = config::v1::SYNC_RESULT_APPLIED,
       .actual = doc,
       .store_calls = {applied},
       .handler_calls = {validate, apply, "GetActual"},
       .warm = true},
      {.name = "an empty hash is always applied",
       .push = Push(kType, 3, doc, ""),
       .result = config::v1::SYNC_RESULT_APPLIED,
       .actual = doc,
       .store_calls = {applied},
       .handler_calls = {validate, apply, "GetActual"},
       .warm = true},
      {.name = "another hash is applied",
       .push = Push(kType, 3, doc, std::string(64, '0')),
       .result = config::v1::SYNC_RESULT_APPLIED,
       .actual = doc,
       .store_calls = {applied},
       .handler_calls = {"GetActual", validate, apply, "GetActual"},
       .warm = true},
      {.name = "a type nobody owns, reached through a longer topic",
       .push = Push("agent.xyz", 3, doc, hash),
       .result = config::v1::SYNC_RESULT_FAILED,
       .error = "no handler registered for agent.xyz"},
      {.name = "report-only: a fresh snapshot",
       .setup = report_only,
       .push = Push(kType, 4, "ignored", ""),
       .result = config::v1::SYNC_RESULT_APPLIED,
       .actual = snapshot,
       .store_calls = {"SetApplied agent.x " + snapshot + " 4 " + snapshot_hash + " 4"},
       .handler_calls = {"GetActual"},
       .schema = std::string(kReportOnlySchema)},
      {.name = "report-only: snapshot already held",
       .setup = report_only,
       .push = Push(kType, 4, "ignored", snapshot_hash),
       .result = config::v1::SYNC_RESULT_NO_CHANGE,
       .store_calls = {"SetApplied agent.x " + snapshot + " 4 " + snapshot_hash + " 4"},
       .handler_calls = {"GetActual"},
       .schema = std::string(kReportOnlySchema)},
      {.name = "report-only: state unavailable",
       .setup = [](FakeHandler& h, FakeStore&) { h.FailGetActual("gone"); },
       .push = Push(kType, 4, "ignored", ""),
       .result = config::v1::SYNC_RESULT_FAILED,
       .error = "actual state unavailable: gone",
       .store_calls = {"ClearStored agent.x 4"},
       .handler_calls = {"GetActual"},
       .schema = std::string(kReportOnlySchema)},
      {.name = "report-only: no store",
       .setup = report_only,
       .push = Push(kType, 4, "ignored", ""),
       .result = config::v1::SYNC_RESULT_PARTIAL,
       .actual = snapshot,
       .error = "config store not initialized",
       .handler_calls = {"GetActual"},
       .with_store = false,
       .schema = std::string(kReportOnlySchema)},
      {.name = "report-only: snapshot cannot be recorded",
       .setup =
           [&](FakeHandler& h, FakeStore& s) {
             // A row has a single setup, so the shared report-only preparation is called from here
             // before the store failure is added.
             report_only(h, s);
             s.Fail("SetApplied", "disk full");
           },
       .push = Push(kType, 4, "ignored", ""),
       .result = config::v1::SYNC_RESULT_PARTIAL,
       .actual = snapshot,
       .error = "snapshot captured but failed to persist",
       .store_calls = {"SetApplied agent.x " + snapshot + " 4 " + snapshot_hash + " 4"},
       .handler_calls = {"GetActual"},
       .schema = std::string(kReportOnlySchema)},
  };
  // The steps in this loop depend on their order: register, start, warm up, set failures, clear
  // the traces, count the acknowledgements, then push. An ASSERT that fails leaves the whole test,
  // so the rows after it do not run.
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before the engine is made, because the engine keeps the bus and store it is given.
    // Reusing them would carry rows, acknowledgements and injected failures into the next case.
    bus = std::make_shared<testing::RecordingBus>();
    store = std::make_shared<FakeStore>();
    auto handler = std::make_shared<FakeHandler>(std::string(kType), c.schema);
    auto manager = MakeManager(c.with_store);
    ASSERT_TRUE(manager->Register(handler).has_value());
    manager->Initialize();
    // The empty hash makes sure that this push is really applied, and it comes before the setup so
    // that an injected failure cannot spoil it. Version 2 lies below the versions the rows push.
    if (c.warm) bus->DeliverPush(Push(kType, 2, doc, ""));
    if (c.setup) c.setup(*handler, *store);
    // Drops the calls of start-up and of the warm push, so that the expected lists describe one
    // push only.
    handler->ClearCalls();
    store->ClearCalls();
    // A warm row already has one acknowledgement at this point, so its count must go from 1 to 2;
    // a cold row goes from 0 to 1.
    const std::size_t before = bus->Acks().size();

    // The results are read straight after this call, so the fake bus has to finish handling the
    // push before it returns.
    bus->DeliverPush(c.push);

    const auto acks = bus->Acks();
    // Every outcome in the table, failures included, is acknowledged exactly once.
    ASSERT_EQ(acks.size(), before + 1);
    const auto& ack = acks.back().ack;
    // Matters most for the agent.xyz row: the answer goes out under the type that was pushed, not
    // under agent.x, whose owner is registered.
    EXPECT_EQ(acks.back().topic, c.push.config_type());
    EXPECT_EQ(ack.config_type(), c.push.config_type());
    EXPECT_EQ(ack.version(), c.push.version());
    EXPECT_EQ(config::v1::SyncResult_Name(ack.result()), config::v1::SyncResult_Name(c.result));
    EXPECT_EQ(ack.actual_config(), c.actual.value_or(""));
    // A report-only NO_CHANGE sends the snapshot's hash without the snapshot, since the sender
    // already holds it. An ordinary NO_CHANGE sends both the document and its hash.
    const bool snapshot_no_change =
        c.result == config::v1::SYNC_RESULT_NO_CHANGE && c.schema == kReportOnlySchema;
    EXPECT_EQ(ack.actual_hash(),
              snapshot_no_change ? snapshot_hash : (c.actual ? HashOf(*c.actual) : ""));
    // The parser's own wording follows the fixed part of the message, so only the start is
    // compared.
    if (c.error_prefix) {
      EXPECT_THAT(ack.error_message(), ::testing::StartsWith(c.error));
    } else {
      EXPECT_EQ(ack.error_message(), c.error);
    }
    EXPECT_EQ(ack.declaration_version(), "1.2.3");
    std::vector<std::string> store_calls;
    for (const auto& call : store->Calls()) {
      // Reads are left out, so a row fixes what a push writes and not how often the engine looks
      // at the store.
      if (!call.starts_with("Declare") && !call.starts_with("Get")) store_calls.push_back(call);
    }
    EXPECT_THAT(store_calls, ElementsAreArray(c.store_calls));
    EXPECT_THAT(handler->Calls(), ElementsAreArray(c.handler_calls));
  }
}

// When the payload cannot be decoded, the topic is the only clue to the type. It is longer than
// the registered agent.x here, which shows that the acknowledgement takes the topic as it is and
// not the owner's type.
TEST_F(ManagerPushTest, UndecodablePayloadIsAcknowledgedOnItsTopic) {
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Register(std::make_shared<FakeHandler>(std::string(kType))).has_value());
  manager->Initialize();
  // Each byte has the protobuf continuation bit set, so the first field tag never ends and parsing
  // has to fail.
  bus->Deliver("agent.x.extra", std::string("\xff\xff\xff", 3));
  const auto acks = bus->Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].exchange, "config.v1.ack");
  EXPECT_EQ(acks[0].topic, "agent.x.extra");
  EXPECT_THAT(acks[0].metadata, ElementsAre(::testing::Pair("config_type", "agent.x.extra"),
                                            ::testing::Pair("result", "SYNC_RESULT_FAILED"),
                                            ::testing::Pair("version", "0")));
  // No version could be read, so zero is sent, in the message as well as in the metadata.
  EXPECT_EQ(acks[0].ack.version(), 0u);
  EXPECT_EQ(acks[0].ack.error_message(),
            "unmarshal failed: payload is not a valid belmoric.config.v1.ConfigSyncPush");
  EXPECT_TRUE(records->Has("failed to unmarshal config sync push"));
}

TEST_F(ManagerPushTest, AcknowledgementCarriesThreeMetadataKeysAndTheLogNamesIt) {
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Register(std::make_shared<FakeHandler>(std::string(kType))).has_value());
  manager->Initialize();
  // The largest 64-bit unsigned value. A detour through a signed type would show it as -1 in the
  // metadata or the log, and one through a double would round it.
  bus->DeliverPush(Push(kType, 18446744073709551615u, kDoc, ""));
  const auto acks = bus->Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_THAT(acks[0].metadata, ElementsAre(::testing::Pair("config_type", "agent.x"),
                                            ::testing::Pair("result", "SYNC_RESULT_APPLIED"),
                                            ::testing::Pair("version", "18446744073709551615")));
  const auto applied = records->RecordsOf("config applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(applied[0], "config_type"), "agent.x");
  EXPECT_EQ(logging::testing::AttrText(applied[0], "version"), "18446744073709551615");
  EXPECT_TRUE(records->Has("publishing config sync ACK"));
  // Though this is the first push since start, its hash is empty, so there is no no-change check
  // to bypass and the message must not appear.
  EXPECT_FALSE(records->Has("bypassing no-change check (first apply pending)"));
}

TEST_F(ManagerPushTest, RejectionsAreNotRememberedAndEmptyActualStillCountsAsApplied) {
  auto handler = std::make_shared<FakeHandler>(std::string(kType));
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Register(handler).has_value());
  manager->Initialize();
  handler->FailValidate("no");
  bus->DeliverPush(Push(kType, 1, kDoc, HashOf(kDoc)));
  bus->DeliverPush(Push(kType, 2, kDoc, HashOf(kDoc)));
  // The second push carries the same document and hash as the refused first one and is still
  // validated again: a refusal leaves nothing behind that would shorten the next attempt.
  EXPECT_EQ(std::ranges::count(handler->Calls(), "Validate " + std::string(kDoc)), 2);

  // Clears the failure set above, so that the next push gets past validation.
  handler->FailValidate(std::nullopt);
  handler->KeepActual();
  handler->SetActual("");
  bus->DeliverPush(Push(kType, 3, kDoc, ""));  // PARTIAL: the empty actual is no JSON
  // The owner now reports the document whose hash the next push carries, so the comparison can
  // match.
  handler->SetActual(std::string(kDoc));
  handler->ClearCalls();
  bus->DeliverPush(Push(kType, 4, kDoc, HashOf(kDoc)));
  // Version 3 ended in PARTIAL, yet it counts as applied. Otherwise version 4 would be a first
  // apply, with Validate and Apply called and APPLIED as its result.
  EXPECT_EQ(bus->Acks().back().ack.result(), config::v1::SYNC_RESULT_NO_CHANGE);
  EXPECT_THAT(handler->Calls(), ElementsAre("GetActual"));
}

// Registration does not refuse a duplicate type. Each owner brings its own subscription, so the
// bus delivers a push twice, while the look-up by type finds the first owner both times.
TEST_F(ManagerPushTest, TwoHandlersOfOneTypeAreBothDeclaredAndTheFirstHandlesEachPushTwice) {
  auto first = std::make_shared<FakeHandler>(std::string(kType));
  auto second = std::make_shared<FakeHandler>(std::string(kType));
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Register(first).has_value());
  ASSERT_TRUE(manager->Register(second).has_value());
  manager->Initialize();
  EXPECT_THAT(bus->Subscriptions(),
              ElementsAre("config.v1.sync agent.x", "config.v1.sync agent.x"));
  EXPECT_EQ(std::ranges::count_if(store->Calls(),
                                  [](const std::string& c) { return c.starts_with("Declare"); }),
            2);
  // The empty hash matters: with a matching one the second delivery would end in NO_CHANGE, and
  // the first owner would see one Apply instead of two.
  bus->DeliverPush(Push(kType, 1, kDoc, ""));
  EXPECT_EQ(bus->Acks().size(), 2u);
  EXPECT_EQ(std::ranges::count(first->Calls(), "Apply " + std::string(kDoc)), 2);
  EXPECT_TRUE(second->Calls().empty());
}

// Pushes the bus dropped are not lost without a trace: the newest desired document waits in the
// stored slot and is applied from there, with its acknowledgement, even though the type has been
// applied since start.
TEST_F(ManagerPushTest, DroppedPushesAreLoggedAndTheStoredDocumentIsApplied) {
  auto handler = std::make_shared<FakeHandler>(std::string(kType));
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Register(handler).has_value());
  manager->Initialize();
  // Marks the type as applied at version 1, the version that the stored document must exceed later
  // on.
  bus->DeliverPush(Push(kType, 1, R"({"v":1})", ""));
  ASSERT_EQ(bus->Acks().size(), 1u);

  bus->DeliverDrop(std::string(kType), 171);  // nothing waits: only the record
  EXPECT_EQ(bus->Acks().size(), 1u);

  const std::string newest = R"({"v":300})";
  // Written straight into the fake, as if the store had received version 300 while its push was
  // lost. It is applied because 300 is above 1, which is both the applied version in the row and
  // the newest one applied since start.
  store->PutRow({.ConfigType = std::string(kType),
                 .StoredConfig = newest,
                 .StoredVersion = 300,
                 .StoredHash = HashOf(newest),
                 .AppliedConfig = R"({"v":1})",
                 .AppliedVersion = 1});
  bus->DeliverDrop(std::string(kType), 40);
  // The number of dropped pushes goes only to the log. Forty drops lead to one apply and one
  // acknowledgement, because just the newest document waits in the slot.
  ASSERT_EQ(bus->Acks().size(), 2u);
  EXPECT_EQ(bus->Acks()[1].ack.version(), 300u);
  EXPECT_EQ(bus->Acks()[1].ack.result(), config::v1::SYNC_RESULT_APPLIED);
  EXPECT_EQ(bus->Acks()[1].ack.actual_config(), newest);
  EXPECT_EQ(store->Row(std::string(kType))->AppliedVersion, 300u);
  // Recording the apply also empties the stored slot, so a later recovery finds nothing waiting.
  EXPECT_EQ(store->Row(std::string(kType))->StoredVersion, 0u);

  const auto dropped = records->RecordsOf("config sync pushes dropped");
  // Both notices are logged, also the first one, which had nothing to recover.
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].level, logging::kLevelWarn);
  EXPECT_EQ(logging::testing::AttrText(dropped[0], "dropped"), "171");
  EXPECT_EQ(logging::testing::AttrText(dropped[1], "dropped"), "40");
  EXPECT_EQ(logging::testing::AttrText(dropped[1], "config_type"), kType);
}

// A drop recovery that cannot read the stored slot (the store is away) is done again when the
// store comes back, although the type has been applied since start.
TEST_F(ManagerPushTest, ADropRecoveryThatCouldNotReadTheStoreIsDoneAtTheNextRetry) {
  auto handler = std::make_shared<FakeHandler>(std::string(kType));
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Register(handler).has_value());
  manager->Initialize();
  bus->DeliverPush(Push(kType, 1, R"({"v":1})", ""));
  ASSERT_EQ(bus->Acks().size(), 1u);

  const std::string newest = R"({"v":300})";
  store->PutRow({.ConfigType = std::string(kType),
                 .StoredConfig = newest,
                 .StoredVersion = 300,
                 .StoredHash = HashOf(newest),
                 .AppliedConfig = R"({"v":1})",
                 .AppliedVersion = 1});
  // Fails a single read: the recovery below uses it up, and the read made by the retry succeeds.
  store->Fail("Get", "database unavailable", 1);
  bus->DeliverDrop(std::string(kType), 40);
  // Nothing is acknowledged on a failed read, because the engine does not know whether a document
  // waits. The type is only remembered for the retry.
  EXPECT_EQ(bus->Acks().size(), 1u);

  manager->RetryMissed();
  ASSERT_EQ(bus->Acks().size(), 2u);
  EXPECT_EQ(bus->Acks()[1].ack.version(), 300u);
  EXPECT_EQ(bus->Acks()[1].ack.result(), config::v1::SYNC_RESULT_APPLIED);
  EXPECT_EQ(store->Row(std::string(kType))->AppliedVersion, 300u);

  manager->RetryMissed();  // done: nothing is applied twice
  EXPECT_EQ(bus->Acks().size(), 2u);
}

// A document applied while the store did not take its record (PARTIAL) is recorded once the store
// is back, before a newer push of the type; while the store is away a push does not wait on it.
TEST_F(ManagerPushTest, AnAppliedDocumentTheStoreDidNotRecordIsRecordedWhenItIsBack) {
  auto handler = std::make_shared<FakeHandler>(std::string(kType));
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Register(handler).has_value());
  manager->Initialize();
  // Builds the expected store call, so recorded(4, v4) gives "SetApplied agent.x", then the
  // document, 4, its hash and 4 again.
  const auto recorded = [](std::uint64_t version, std::string_view document) {
    return "SetApplied agent.x " + std::string(document) + " " + std::to_string(version) + " " +
           HashOf(document) + " " + std::to_string(version);
  };
  const std::string v3 = R"({"v":3})", v4 = R"({"v":4})", v5 = R"({"v":5})";

  store->ClearCalls();
  // Two failures, one for each of the two pushes that follow; the third attempt succeeds.
  store->Fail("SetApplied", "database unavailable", 2);
  bus->DeliverPush(Push(kType, 3, v3, ""));
  bus->DeliverPush(Push(kType, 4, v4, ""));
  ASSERT_EQ(bus->Acks().size(), 2u);
  EXPECT_EQ(bus->Acks()[1].ack.result(), config::v1::SYNC_RESULT_PARTIAL);
  EXPECT_EQ(bus->Acks()[1].ack.error_message(), "applied in-memory but failed to persist");
  // The second push does not try version 3 again first, since no retry has yet signalled that the
  // store is back. Its own failed record then takes the place of version 3 as the one to be made
  // good.
  EXPECT_THAT(store->Calls(), ElementsAre(recorded(3, v3), recorded(4, v4)));
  EXPECT_THAT(manager->MissedWork().unrecorded, ElementsAre("agent.x"));

  // The store is back; the retry is cut short before it reaches the type, so the next push
  // records what is in effect first.
  store->ClearCalls();
  base::Signal stopped;
  stopped.Close();
  // The closed signal keeps the retry from making any store call, but the missed record has still
  // become due, which the next push shows.
  manager->RetryMissed(&stopped);
  EXPECT_TRUE(store->Calls().empty());
  bus->DeliverPush(Push(kType, 5, v5, ""));
  // Version 4 has to go first: written after version 5, it would put the older document back as
  // the applied one. Version 3 is never recorded, because version 4 had already replaced it in
  // effect.
  EXPECT_THAT(store->Calls(), ElementsAre(recorded(4, v4), recorded(5, v5)));
  EXPECT_TRUE(records->Has("config recorded after the store returned"));
  EXPECT_EQ(bus->Acks().back().ack.result(), config::v1::SYNC_RESULT_APPLIED);
  EXPECT_TRUE(manager->MissedWork().empty());

  // The retry records it itself, and a record that fails again waits for the next return.
  store->Fail("SetApplied", "database unavailable", 2);
  // Uses up the first of the two failures, and the retry below meets the second, so the retry
  // after that is the first attempt to succeed.
  bus->DeliverPush(Push(kType, 6, kDoc, ""));
  store->ClearCalls();
  manager->RetryMissed();
  EXPECT_THAT(store->Calls(), ElementsAre(recorded(6, kDoc)));
  EXPECT_TRUE(records->Has("config still not recorded in the store"));
  store->ClearCalls();
  manager->RetryMissed();
  // The failed retry kept the document, version and hash, so the same call is made again without a
  // new push or apply.
  EXPECT_THAT(store->Calls(), ElementsAre(recorded(6, kDoc)));
  EXPECT_EQ(store->Row(std::string(kType))->AppliedVersion, 6u);
  store->ClearCalls();
  manager->RetryMissed();
  // Once recorded, the entry is gone and a further retry has nothing to write.
  EXPECT_TRUE(store->Calls().empty());
}

TEST_F(ManagerPushTest, EmptyTypeIsRefused) {
  auto manager = MakeManager();
  auto registered = manager->Register(std::make_shared<FakeHandler>(""));
  // Stops here if registration succeeded, because the next line reads an error that would not
  // exist.
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error().Message(), "handler declares an empty config type");
}

}  // namespace
}  // namespace belmoric::configsync
