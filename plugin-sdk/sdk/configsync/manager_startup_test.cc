/*
 * Runs a config sync engine against a recording bus, a fake store, a fake handler and a clock
 * moved by hand, and checks what it does at start-up, on retry, on drop and on snapshot refresh.
 * Each case plants rows or scripted failures first, then starts the engine, then reads back the
 * calls, acknowledgements and log records that the fakes kept. Failure counts are used up call by
 * call, so they must match the number of store calls a step makes. Where start-up pauses between
 * attempts, it runs on a second thread while the test moves the clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/signal.h"
#include "internal/logging/testing/attr_text.h"
#include "plugin-sdk/sdk/configsync/manager_test_support.h"

namespace belmoric::configsync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeHandler;

class ManagerStartupTest : public ::testing::Test, protected EngineFixture {
 protected:
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>(std::string(kType));
  std::shared_ptr<Manager> manager = MakeManager();

  void SetUp() override { ASSERT_TRUE(manager->Register(handler).has_value()); }

  // For one case of a table: a new bus, store and log, and a new engine with `owner` registered.
  std::shared_ptr<Manager> FreshEngine(const std::shared_ptr<FakeHandler>& owner) {
    // The fakes are replaced before MakeManager so that the new engine is built on them.
    // Acknowledgements, rows and log records of an earlier case are then gone, and counts such as
    // "one acknowledgement" hold per case.
    bus = std::make_shared<testing::RecordingBus>();
    store = std::make_shared<testing::FakeStore>();
    records = std::make_shared<logging::testing::RecordingHandler>();
    auto engine = MakeManager();
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(engine->Register(owner).has_value());
    return engine;
  }

  // Counts attempts, not successes: a call that was scripted to fail is recorded too, so two
  // failures and one success give 3. The count covers all types.
  std::size_t DeclareCalls() const {
    return std::ranges::count_if(store->Calls(),
                                 [](const std::string& c) { return c.starts_with("Declare"); });
  }
};

TEST_F(ManagerStartupTest, DeclarationRetriesAfterHalfASecondThenASecond) {
  // Only the first two attempts fail, so the third ends the back-off with no warning logged.
  store->Fail("Declare", "store down", 2);
  // Initialize blocks in the pause between attempts, so it needs its own thread; on this one,
  // nobody would be left to move the clock.
  std::thread start([&] { manager->Initialize(); });
  // Wait until the pause is pending before moving the clock. Advancing earlier would spend the 499
  // ms before the pause began, and the following steps would miss its end.
  clock().WaitForPending(1);
  Advance(499ms);
  EXPECT_EQ(DeclareCalls(), 1u);
  Advance(1ms);
  // The second pause begins only after the second attempt, so this wait also makes the count of 2
  // below certain.
  clock().WaitForPending(1);
  EXPECT_EQ(DeclareCalls(), 2u);
  Advance(1s);
  start.join();
  EXPECT_EQ(DeclareCalls(), 3u);
  EXPECT_FALSE(records->Has("failed to write config declaration"));
  EXPECT_THAT(store->Calls().front(), "Declare agent.x {\"type\":\"object\"} 1.2.3");
  EXPECT_THAT(bus->Subscriptions(), ElementsAre("config.v1.sync agent.x"));
}

TEST_F(ManagerStartupTest, ThreeFailedDeclarationsAreLoggedAndStartUpGoesOn) {
  store->Fail("Declare", "store down");
  std::thread start([&] { manager->Initialize(); });
  clock().WaitForPending(1);
  Advance(500ms);
  clock().WaitForPending(1);
  // Three attempts have only two pauses between them, 500 ms and 1 s. Start-up must then finish
  // without another move of the clock, or the join below would hang.
  Advance(1s);
  start.join();
  EXPECT_EQ(DeclareCalls(), 3u);
  const auto warned = records->RecordsOf("failed to write config declaration");
  // One record covers the whole series and carries the attempt count; single failed attempts do
  // not log this message.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(warned[0], "attempts"), "3");
  EXPECT_EQ(logging::testing::AttrText(warned[0], "error"), "store down");
  EXPECT_EQ(logging::testing::AttrText(warned[0], "config_type"), "agent.x");
  EXPECT_THAT(bus->Subscriptions(), ElementsAre("config.v1.sync agent.x"));
}

TEST_F(ManagerStartupTest, StopSignalEndsTheBackOffAndStartsNoFurtherStep) {
  store->Fail("Declare", "store down");
  base::Signal stop;
  std::thread start([&] { manager->Initialize(&stop); });
  // The signal has to arrive during the pause, after the first attempt, for the count of 1 below
  // to mean that the back-off was cut short.
  clock().WaitForPending(1);
  stop.Close();
  // The clock is never advanced here, so only the closed signal can have ended the pause.
  start.join();
  EXPECT_EQ(DeclareCalls(), 1u);
  EXPECT_TRUE(bus->Subscriptions().empty());
  // The full call list shows that no row was read either: start-up stopped at the declaration
  // instead of going on with the next step.
  EXPECT_THAT(store->Calls(), ElementsAre("Declare agent.x {\"type\":\"object\"} 1.2.3"));
}

TEST_F(ManagerStartupTest, StoredDocumentIsAcknowledgedWithItsVersion) {
  const std::string doc(kDoc);
  // Both slots are filled: version 7 waits in the stored slot while version 5 is the applied one.
  // As 7 is newer, it is applied, and it is the version acknowledged.
  store->PutRow({.ConfigType = "agent.x",
                 .StoredConfig = doc,
                 .StoredVersion = 7,
                 .StoredHash = HashOf(doc),
                 .AppliedConfig = R"({"old":1})",
                 .AppliedVersion = 5});
  manager->Initialize();
  ASSERT_EQ(bus->Acks().size(), 1u);
  EXPECT_EQ(bus->Acks()[0].ack.version(), 7u);
  EXPECT_EQ(bus->Acks()[0].ack.result(), config::v1::SYNC_RESULT_APPLIED);
  // The stored document put the type in the applied-once set: the persisted one is not re-applied.
  EXPECT_THAT(handler->Calls(), ElementsAre("Validate " + doc, "Apply " + doc, "GetActual"));
  // Version 0 marks the stored slot as emptied, so the same document is not picked up again.
  EXPECT_EQ(store->Row("agent.x")->StoredVersion, 0u);
  EXPECT_TRUE(records->Has("processing stored config"));
}

TEST_F(ManagerStartupTest, StoredDocumentOutcomes) {
  // Each case makes one handler step fail and names the result, error text, store call and warning
  // that must follow. A refusal marks the version rejected, while a failed apply clears the slot.
  // With only the actual state missing, the document did take effect, hence the partial result.
  const struct {
    std::string name;
    std::function<void(FakeHandler&)> setup;
    config::v1::SyncResult result;
    std::string error;
    // Left empty where the case checks no particular store call.
    std::string store_call;
    std::string warning;
  } cases[] = {
      {"refused", [](FakeHandler& h) { h.FailValidate("bad"); }, config::v1::SYNC_RESULT_REJECTED,
       "validation failed: bad", "SetRejected agent.x 7", "stored config validation failed"},
      {"apply fails", [](FakeHandler& h) { h.FailApply("boom"); }, config::v1::SYNC_RESULT_FAILED,
       "apply failed: boom", "ClearStored agent.x 7", "failed to apply stored config"},
      {"no actual state", [](FakeHandler& h) { h.FailGetActual("none"); },
       config::v1::SYNC_RESULT_PARTIAL, "applied but actual state unavailable: none", "",
       "config applied but actual state unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_shared<FakeHandler>(std::string(kType));
    auto engine = FreshEngine(owner);
    store->PutRow({.ConfigType = "agent.x", .StoredConfig = std::string(kDoc), .StoredVersion = 7});
    // The failure must be set before Initialize, which is where the handler is called.
    c.setup(*owner);
    engine->Initialize();
    ASSERT_EQ(bus->Acks().size(), 1u);
    EXPECT_EQ(bus->Acks()[0].ack.version(), 7u);
    EXPECT_EQ(bus->Acks()[0].ack.result(), c.result);
    EXPECT_EQ(bus->Acks()[0].ack.error_message(), c.error);
    if (!c.store_call.empty()) {
      EXPECT_THAT(store->Calls(), ::testing::Contains(c.store_call));
    }
    EXPECT_TRUE(records->Has(c.warning));
  }
}

// The row has only an applied slot. Such a document is put back with a bare Apply: the handler
// gets no Validate or GetActual, and nothing is acknowledged.
TEST_F(ManagerStartupTest, PersistedDocumentIsReappliedWithoutValidationOrAcknowledgement) {
  const std::string doc(kDoc);
  store->PutRow({.ConfigType = "agent.x",
                 .AppliedConfig = doc,
                 .AppliedVersion = 5,
                 .AppliedHash = HashOf(doc)});
  manager->Initialize();
  EXPECT_TRUE(bus->Acks().empty());
  EXPECT_THAT(handler->Calls(), ElementsAre("Apply " + doc));
  const auto loaded = records->RecordsOf("loading persisted config");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(loaded[0], "version"), "5");
  EXPECT_EQ(logging::testing::AttrText(loaded[0], "hash"), HashOf(doc));

  handler->ClearCalls();
  // Version 6 brings the same document and hash as the re-applied version 5. The content decides,
  // not the version number, so the handler is only asked for its actual state.
  bus->DeliverPush(Push(kType, 6, doc, HashOf(doc)));
  EXPECT_EQ(bus->Acks().back().ack.result(), config::v1::SYNC_RESULT_NO_CHANGE);
  EXPECT_THAT(handler->Calls(), ElementsAre("GetActual"));
}

TEST_F(ManagerStartupTest, FailedReapplyKeepsDefaultsAndTheNextPushIsApplied) {
  store->PutRow({.ConfigType = "agent.x", .AppliedConfig = "{}", .AppliedVersion = 5});
  handler->FailApply("broken");
  manager->Initialize();
  EXPECT_TRUE(records->Has("failed to apply persisted config, using defaults"));
  // Clears the scripted failure; otherwise the push would fail in Apply as well.
  handler->FailApply(std::nullopt);
  bus->DeliverPush(Push(kType, 6, kDoc, HashOf(kDoc)));
  EXPECT_EQ(bus->Acks().back().ack.result(), config::v1::SYNC_RESULT_APPLIED);
  // The failed re-apply does not count as a first apply, so the push skips the comparison with the
  // persisted document and goes to the handler.
  EXPECT_TRUE(records->Has("bypassing no-change check (first apply pending)"));
}

TEST_F(ManagerStartupTest, UnreadableRowIsRememberedAndRetried) {
  store->PutRow({.ConfigType = "agent.x", .StoredConfig = std::string(kDoc), .StoredVersion = 7});
  // Start-up reads a row twice, once for the stored slot and once for the applied one. Two
  // failures cover both, so version 7 stays unseen until the retry.
  store->Fail("Get", "get_config RPC: receive time out", 2);
  manager->Initialize();
  EXPECT_TRUE(bus->Acks().empty());
  EXPECT_TRUE(records->Has("no persisted config, using defaults"));
  EXPECT_THAT(manager->MissedWork().unread, ElementsAre("agent.x"));
  // The declaration succeeded, so only the read is left for the retry.
  EXPECT_TRUE(manager->MissedWork().undeclared.empty());

  manager->RetryMissed();
  EXPECT_TRUE(manager->MissedWork().empty());
  ASSERT_EQ(bus->Acks().size(), 1u);
  EXPECT_EQ(bus->Acks()[0].ack.version(), 7u);
  EXPECT_EQ(bus->Acks()[0].ack.result(), config::v1::SYNC_RESULT_APPLIED);

  manager->RetryMissed();  // nothing left to retry
  EXPECT_EQ(bus->Acks().size(), 1u);
}

// Every path that applies the stored slot applies a waiting document only when it is newer than
// what is in effect: the row's applied version, or the newest version applied since start. A push
// comes first in each case but the first; the store holds the waiting document when the path runs.
TEST_F(ManagerStartupTest, AWaitingDocumentIsAppliedOnlyWhenNewerThanWhatIsInEffect) {
  // kStartUp finds the waiting document in Initialize. kRetry makes both start-up reads fail, so
  // RetryMissed finds it. kDrop finds it while handling a drop, and kDropThenRetry makes the
  // drop's read fail and leaves the document to RetryMissed.
  enum class Path { kStartUp, kRetry, kDrop, kDropThenRetry };
  const struct {
    std::string name;
    Path path;
    std::uint64_t pushed;  // 0: nothing pushed
    std::uint64_t row_applied;
    std::uint64_t waiting;
    bool applied;
  } cases[] = {
      {"start-up, older than the row's", Path::kStartUp, 0, 10, 5, false},
      {"start-up, the row's own version", Path::kStartUp, 0, 10, 10, false},
      {"retry, older than the push", Path::kRetry, 10, 1, 5, false},
      {"retry, newer than the push", Path::kRetry, 3, 1, 5, true},
      {"drop, older than the push", Path::kDrop, 10, 1, 5, false},
      {"drop, the push's own version", Path::kDrop, 10, 1, 10, false},
      {"drop, then retry, older than the push", Path::kDropThenRetry, 10, 1, 5, false},
      {"drop, then retry, newer than the push", Path::kDropThenRetry, 10, 1, 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_shared<FakeHandler>(std::string(kType));
    auto engine = FreshEngine(owner);
    const std::string in_row = R"({"v":"row"})";
    const std::string waiting = R"({"v":"waiting"})";
    const Entry row{.ConfigType = std::string(kType),
                    .StoredConfig = waiting,
                    .StoredVersion = c.waiting,
                    .StoredHash = HashOf(waiting),
                    .AppliedConfig = in_row,
                    .AppliedVersion = c.row_applied,
                    .AppliedHash = HashOf(in_row)};
    if (c.path == Path::kStartUp) store->PutRow(row);
    // Exactly two failures, both used up by Initialize, so the later push and retry can read the
    // store.
    if (c.path == Path::kRetry) store->Fail("Get", "database unavailable", 2);
    engine->Initialize();
    if (c.pushed != 0) {
      bus->DeliverPush(Push(kType, c.pushed, kDoc, ""));
      ASSERT_EQ(bus->Acks().size(), 1u);
      // Plants the waiting document but keeps the applied version the push has just written. In
      // the case with push 10 the row then says 10, not the table's 1, and a waiting 5 is older
      // than what is in effect.
      Entry after_push = row;
      after_push.AppliedVersion = store->Row(std::string(kType))->AppliedVersion;
      store->PutRow(after_push);
    }
    // Set after the push, so that the drop's read is the one to fail.
    if (c.path == Path::kDropThenRetry) store->Fail("Get", "database unavailable", 1);
    if (c.path == Path::kDrop || c.path == Path::kDropThenRetry) {
      bus->DeliverDrop(std::string(kType), 40);
    }
    if (c.path == Path::kRetry || c.path == Path::kDropThenRetry) engine->RetryMissed();

    const auto acks = bus->Acks();
    const auto of_waiting = std::ranges::count_if(
        acks, [&](const testing::Published& p) { return p.ack.version() == c.waiting; });
    // The push is acknowledged under its own version, which may equal the waiting one. With both
    // at 10 and nothing applied, the sum is 0 + 1, the push's own acknowledgement; with push 10
    // and waiting 12 it is 1 + 0.
    EXPECT_EQ(of_waiting, (c.applied ? 1 : 0) + (c.pushed == c.waiting ? 1 : 0));
    EXPECT_EQ(std::ranges::count(owner->Calls(), "Apply " + waiting), c.applied ? 1 : 0);
    // What must remain if the waiting document is passed over: the pushed version, or the row's at
    // start-up, where nothing was pushed.
    const std::uint64_t in_effect = c.pushed != 0 ? c.pushed : c.row_applied;
    EXPECT_EQ(store->Row(std::string(kType))->AppliedVersion, c.applied ? c.waiting : in_effect);
    EXPECT_EQ(records->Has("stored config not applied, a newer one is in effect"), !c.applied);
    // At start-up the row's own applied document comes back instead.
    if (c.path == Path::kStartUp) {
      EXPECT_EQ(std::ranges::count(owner->Calls(), "Apply " + in_row), 1);
    }
  }
}

TEST_F(ManagerStartupTest, RetryDeclaresWhatFailedAndRereadsWhatStillCannotBeRead) {
  auto other = std::make_shared<FakeHandler>("agent.y");
  ASSERT_TRUE(manager->Register(other).has_value());
  // With no pause between attempts, Initialize can run on this thread without anyone moving the
  // clock.
  manager->SetDeclareBackoff(0ns);
  // The three failures are used up by agent.x, so agent.y is declared normally and must not appear
  // in the undeclared list.
  store->Fail("Declare", "store down", 3);  // every attempt for agent.x
  store->Fail("Get", "store down", 4);      // both reads of both types
  manager->Initialize();
  EXPECT_THAT(manager->MissedWork().undeclared, ElementsAre("agent.x"));
  EXPECT_THAT(manager->MissedWork().unread, ElementsAre("agent.x", "agent.y"));

  store->ClearCalls();
  // The retry also reads each row twice, so these two failures hit agent.x alone and agent.y is
  // read successfully.
  store->Fail("Get", "still down", 2);  // agent.x again
  manager->RetryMissed();
  // Only the missed work is repeated: agent.y gets no second declaration. The declaration of
  // agent.x succeeds now, yet its failed reads keep it in the unread list.
  EXPECT_THAT(store->Calls(),
              ElementsAre("Declare agent.x {\"type\":\"object\"} 1.2.3", "Get agent.x",
                          "Get agent.x", "Get agent.y", "Get agent.y"));
  EXPECT_TRUE(manager->MissedWork().undeclared.empty());
  EXPECT_THAT(manager->MissedWork().unread, ElementsAre("agent.x"));
}

TEST_F(ManagerStartupTest, MissingRowIsNotUnreadAndFailedSubscriptionIsLogged) {
  bus->FailSubscribe("bus closed");
  manager->Initialize();
  // Neither a row that does not exist nor a failed subscription counts as missed work, so
  // RetryMissed has nothing to do for them.
  EXPECT_TRUE(manager->MissedWork().empty());
  const auto failed = records->RecordsOf("failed to subscribe to config sync");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(failed[0], "error"), "bus closed");
}

// Walks through the ways out of RefreshSnapshot in the order it reaches them: handler lookup,
// actual state, store read, store write. Each step removes the previous obstacle and sets up the
// next.
TEST_F(ManagerStartupTest, RefreshSnapshot) {
  const std::string doc(kDoc);
  EXPECT_EQ(manager->RefreshSnapshot("agent.none").error().Message(),
            "no handler registered for agent.none");

  handler->FailGetActual("nope");
  EXPECT_EQ(manager->RefreshSnapshot("agent.x").error().Message(),
            "read actual state for agent.x: nope");
  // Removing the failure does not supply a state. The handler now answers without one, which is an
  // error of its own.
  handler->FailGetActual(std::nullopt);
  EXPECT_EQ(manager->RefreshSnapshot("agent.x").error().Message(),
            "handler for agent.x returned nil actual state");

  handler->SetActual(doc);
  ASSERT_TRUE(manager->RefreshSnapshot("agent.x").has_value());  // no row: skipped
  EXPECT_TRUE(bus->Acks().empty());
  EXPECT_TRUE(records->Has("snapshot refresh skipped, no applied slot to refresh"));

  store->Fail("Get", "down", 1);
  EXPECT_EQ(manager->RefreshSnapshot("agent.x").error().Message(),
            "read store entry for agent.x: down");

  store->PutRow({.ConfigType = "agent.x", .AppliedConfig = "{}", .AppliedVersion = 5});
  store->Fail("SetApplied", "disk", 1);
  EXPECT_EQ(manager->RefreshSnapshot("agent.x").error().Message(),
            "persist snapshot for agent.x: disk");

  store->ClearCalls();
  ASSERT_TRUE(manager->RefreshSnapshot("agent.x").has_value());
  // The handler's actual state replaces the old "{}" together with its hash, while the applied
  // version stays 5: a refresh changes the recorded content, not the version.
  EXPECT_THAT(store->Calls(),
              ElementsAre("Get agent.x", "SetApplied agent.x " + doc + " 5 " + HashOf(doc) + " 0"));
  // The only acknowledgement so far, so none of the failed or skipped refreshes above sent one.
  ASSERT_EQ(bus->Acks().size(), 1u);
  EXPECT_EQ(bus->Acks()[0].ack.version(), 5u);
  EXPECT_EQ(bus->Acks()[0].ack.result(), config::v1::SYNC_RESULT_APPLIED);
  EXPECT_EQ(bus->Acks()[0].ack.actual_config(), doc);

  auto storeless = Manager::NewManager(bus, nullptr, nullptr, logging::Logger(records), "1.2.3");
  ASSERT_TRUE(storeless->Register(handler).has_value());
  ASSERT_TRUE(storeless->RefreshSnapshot("agent.x").has_value());
  // Without a store there is no row to take a version from. The refresh is still acknowledged,
  // with version 0, and is not skipped as it was for a missing row.
  EXPECT_EQ(bus->Acks().back().ack.version(), 0u);
}

// Pushes of one type wait for each other; pushes of another type do not wait for them.
TEST_F(ManagerStartupTest, OneTypeIsSerialisedAndTwoTypesRunInParallel) {
  auto other = std::make_shared<FakeHandler>("agent.y");
  ASSERT_TRUE(manager->Register(other).has_value());
  manager->Initialize();

  base::Signal entered, release;
  std::atomic<int> inside{0}, most{0};
  // Holds agent.x inside Apply until release is closed and records how many applies overlap. The
  // second push runs this hook too, but by then release is closed and it passes straight through.
  handler->DuringApply([&] {
    const int now = ++inside;
    most = std::max(most.load(), now);
    entered.Close();
    release.Wait();
    --inside;
  });
  std::thread first([&] { bus->DeliverPush(Push(kType, 1, R"({"n":1})", "")); });
  // The second push may start only once the first is inside Apply; otherwise either could go first
  // and the call order checked below would not be fixed.
  entered.Wait();
  std::thread second([&] { bus->DeliverPush(Push(kType, 2, R"({"n":2})", "")); });
  // Delivered on the test's own thread: if the types shared one lock, this call would never
  // return, as release is closed only afterwards.
  bus->DeliverPush(Push("agent.y", 1, kDoc, ""));  // finishes while agent.x is held open
  ASSERT_EQ(bus->Acks().size(), 1u);
  EXPECT_EQ(bus->Acks()[0].topic, "agent.y");
  release.Close();
  first.join();
  second.join();
  EXPECT_EQ(most.load(), 1);
  // The second document's Validate comes after the first one's GetActual, so the whole handling of
  // a push is serialised, not just Apply.
  EXPECT_THAT(handler->Calls(), ElementsAre("Validate {\"n\":1}", "Apply {\"n\":1}", "GetActual",
                                            "Validate {\"n\":2}", "Apply {\"n\":2}", "GetActual"));
  EXPECT_EQ(bus->Acks().size(), 3u);
}

}  // namespace
}  // namespace belmoric::configsync
