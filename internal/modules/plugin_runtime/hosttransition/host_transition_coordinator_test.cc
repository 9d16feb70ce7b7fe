/*
 * Drives a coordinator through preparation, interruption and restoration over an in-memory store
 * and a lifecycle that records its calls, then checks the receipts and the order of stops and
 * starts. A test first hands its plugins, in start order, to the fixture, which builds the
 * coordinator; Prepared and Restored then act and return receipts, which Rows flattens for
 * comparison. Store, lifecycle and clock belong to the fixture, so replacing the coordinator
 * imitates a restarted agent while the stored receipts and the running plugins stay. Failures are
 * injected into a counted store write or a named stop or start. Each stored step raises the
 * revision by one, and a Restore must name the current revision to act, unless it resumes an
 * interrupted restoration.
 */
#include "internal/modules/plugin_runtime/hosttransition/host_transition_coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/manual_wall_clock.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_errors.h"
#include "internal/modules/plugin_runtime/hosttransition/testing/memory_store.h"
#include "internal/modules/plugin_runtime/hosttransition/testing/recording_lifecycle.h"

namespace belmoric::plugin_runtime {
namespace {

namespace v1 = actions::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds an identity that passes validation. Two calls with the same id give equal identities, so
// a repeated Prepare or a Restore matches the stored receipt; a different id names a separate
// transition.
v1::HostTransitionIdentity Identity(const std::string& id = "t1") {
  v1::HostTransitionIdentity identity;
  identity.set_protocol_version("v1");
  identity.set_transition_id(id);
  identity.set_action_execution_id("exec-1");
  identity.set_action_type(v1::ACTION_TYPE_SYSTEM_REBOOT);
  // Validation demands exactly 32 bytes; the tests of invalid identities use 31 and 33 to probe
  // both sides.
  identity.set_canonical_intent_hash(std::string(32, 'h'));
  return identity;
}

// One plugin of a receipt, as the tables below write it.
struct Row {
  std::string name;
  v1::PluginPreparationOutcome preparation;
  std::uint32_t preparation_order;
  v1::PluginRestorationOutcome restoration;
  std::uint32_t restoration_order;
  std::string stable_code;

  // Equality lets ElementsAre compare whole rows, and the stream operator makes a mismatch print
  // outcome names instead of raw bytes.
  bool operator==(const Row&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name << " " << v1::PluginPreparationOutcome_Name(row.preparation) << " "
               << row.preparation_order << " " << v1::PluginRestorationOutcome_Name(row.restoration)
               << " " << row.restoration_order << " '" << row.stable_code << "'";
  }
};

// Keeps the order of the receipt, which is the stop order, the reverse of the order given to
// Plugins. Restorations run the other way, so their order numbers count upwards from the last row.
std::vector<Row> Rows(const v1::HostTransitionReceipt& receipt) {
  std::vector<Row> rows;
  for (const auto& plugin : receipt.plugins()) {
    // A plugin without a failure yields an empty stable code, because protobuf returns the default
    // message for an unset field. That is why successful rows are written with "".
    rows.push_back({plugin.plugin_name(), plugin.preparation(), plugin.preparation_order(),
                    plugin.restoration(), plugin.restoration_order(),
                    plugin.failure().stable_code()});
  }
  return rows;
}

constexpr auto kStopped = v1::PLUGIN_PREPARATION_OUTCOME_STOPPED;
constexpr auto kAlreadyStopped = v1::PLUGIN_PREPARATION_OUTCOME_ALREADY_STOPPED;
constexpr auto kPreserved = v1::PLUGIN_PREPARATION_OUTCOME_PRESERVED_DEPENDENCY;
constexpr auto kStopFailed = v1::PLUGIN_PREPARATION_OUTCOME_FAILED;
// Covers two cases that only the stable code tells apart: a stop that missed its deadline, and a
// stop whose completion could not be confirmed.
constexpr auto kStopTimedOut = v1::PLUGIN_PREPARATION_OUTCOME_TIMED_OUT;
// The outcome is still open: the plugin is listed in the receipt, but no result of its stop has
// been stored. A resumed preparation has to decide these entries.
constexpr auto kToStop = v1::PLUGIN_PREPARATION_OUTCOME_UNSPECIFIED;
// Besides marking entries before a restoration, this stays for good on plugins that the
// preparation preserved or found already stopped, since a restoration does not start them.
constexpr auto kNotRequested = v1::PLUGIN_RESTORATION_OUTCOME_NOT_REQUESTED;
constexpr auto kStarted = v1::PLUGIN_RESTORATION_OUTCOME_STARTED;
constexpr auto kAlreadyRunning = v1::PLUGIN_RESTORATION_OUTCOME_ALREADY_RUNNING;
constexpr auto kStartTimedOut = v1::PLUGIN_RESTORATION_OUTCOME_TIMED_OUT;

// Holds what outlives one coordinator. A test calls Plugins before anything else, because the
// coordinator and the lifecycle are null until then.
class HostTransitionCoordinatorTest : public ::testing::Test {
 protected:
  // The vector is in start order, so {x, y, z} is stopped as z, y, x. The flag says whether the
  // plugin runs at the outset.
  void Plugins(std::vector<hostTransitionPlugin> plugins) {
    lifecycle_ = std::make_shared<testing::RecordingLifecycle>(std::move(plugins));
    coordinator_ = Restarted();
  }
  // A coordinator as a restarted agent makes it: over the same store, remembering nothing.
  std::unique_ptr<hostTransitionCoordinator> Restarted() {
    // The lifecycle is shared as well as the store, so plugins stopped by the earlier coordinator
    // are still stopped for the new one. Only what the coordinator held in memory is gone, such as
    // the expected transition.
    return newHostTransitionCoordinator(store_, lifecycle_, wall_);
  }
  v1::HostTransitionReceipt Prepared(const v1::HostTransitionIdentity& identity = Identity()) {
    auto receipt = coordinator_->Prepare(&identity);
    // The message is evaluated only when the expectation fails, so error() is not asked of a
    // successful result. A fatal assertion cannot be used here because the helper returns a value;
    // the empty receipt lets the caller's own checks fail instead.
    EXPECT_TRUE(receipt.has_value()) << receipt.error().Message();
    return receipt.value_or(v1::HostTransitionReceipt());
  }
  v1::HostTransitionReceipt Restored(std::uint64_t revision,
                                     const v1::HostTransitionIdentity& identity = Identity()) {
    // Success means only that a receipt came back. A stale revision or a failed start also passes
    // here, so callers check the state or the recorded calls themselves.
    auto receipt = coordinator_->Restore(&identity, revision);
    EXPECT_TRUE(receipt.has_value()) << receipt.error().Message();
    return receipt.value_or(v1::HostTransitionReceipt());
  }
  v1::HostTransitionReceipt Stored(const std::string& id = "t1") {
    auto stored = store_->Get(id);
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    // Two layers are unwrapped: the result of the read, and the optional that is empty when no
    // receipt has this id.
    return stored && *stored ? **stored : v1::HostTransitionReceipt();
  }

  // Every stamp a second after the one before.
  base::testing::ManualWallClock wall_{base::Clock::time_point(std::chrono::seconds(1700000000)),
                                       std::chrono::seconds(1)};
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::shared_ptr<testing::RecordingLifecycle> lifecycle_;
  // Declared last and therefore destroyed first: the coordinator keeps a reference to wall_, which
  // has to outlive it.
  std::unique_ptr<hostTransitionCoordinator> coordinator_;
};

TEST_F(HostTransitionCoordinatorTest, StopsInReverseStartOrderAndRestoresInStartOrder) {
  Plugins({{"x", true}, {"y", true}, {"z", true}});
  const auto prepared = Prepared();
  EXPECT_EQ(prepared.state(), v1::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
  // Five writes: revision 1 lists the plugins, 2 to 4 record z, y and x, and 5 sets the final
  // state.
  EXPECT_EQ(prepared.revision(), 5u);
  EXPECT_FALSE(prepared.has_failure());
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("stop z", "stop y", "stop x"));
  EXPECT_THAT(Rows(prepared), ElementsAre(Row{"z", kStopped, 1, kNotRequested, 0, ""},
                                          Row{"y", kStopped, 2, kNotRequested, 0, ""},
                                          Row{"x", kStopped, 3, kNotRequested, 0, ""}));
  // The clock is read once per stored revision, so revision 1 is stamped at second 1 and revision
  // 5 at second 5. An extra reading or an unstored revision would shift these numbers.
  EXPECT_EQ(prepared.created_at().seconds(), 1700000001);
  EXPECT_EQ(prepared.updated_at().seconds(), 1700000005);
  EXPECT_THAT(store_->Revisions("t1"), ElementsAre(1, 2, 3, 4, 5));

  lifecycle_->ClearCalls();
  const auto restored = Restored(5);
  EXPECT_EQ(restored.state(), v1::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  // Five more writes after revision 5: entering RESTORING is 6, the starts of x, y and z are 7 to
  // 9, and RESTORED is 10.
  EXPECT_EQ(restored.revision(), 10u);
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("start x", "start y", "start z"));
  EXPECT_THAT(Rows(restored), ElementsAre(Row{"z", kStopped, 1, kStarted, 3, ""},
                                          Row{"y", kStopped, 2, kStarted, 2, ""},
                                          Row{"x", kStopped, 3, kStarted, 1, ""}));
  EXPECT_EQ(restored.created_at().seconds(), 1700000001);
  EXPECT_GT(restored.updated_at().seconds(), prepared.updated_at().seconds());
  // The answer equals what is stored, byte for byte, so a later query or a repeated request can
  // return it unchanged.
  EXPECT_EQ(Stored().SerializeAsString(), restored.SerializeAsString());
}

TEST_F(HostTransitionCoordinatorTest, ProtectedAndStoppedPluginsAreNeitherStoppedNorRestarted) {
  Plugins({{"database", true},
           {"api-gateway", true},
           {"gone", false},
           {"actions", true},
           {"workload", true}});
  // Held before anything is stopped, so that none of them comes back meanwhile: a crashed plugin
  // whose restart is pending is among those already stopped.
  std::vector<std::string> held_at_stop;
  // The callback runs within the lifecycle call, so it captures the holds as they are at the
  // moment of the stop. Looking only after Prepare would not show whether the hold came first.
  lifecycle_->OnCall([&](const std::string&) { held_at_stop = lifecycle_->RestartsHeld(); });
  const auto prepared = Prepared();
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("stop workload"));
  EXPECT_THAT(held_at_stop, ElementsAre("gone", "workload"));
  EXPECT_THAT(lifecycle_->RestartsHeld(), ElementsAre("gone", "workload"));
  // The byte comparison includes the revision and the update time, so a repeat that stored another
  // step would show up even if the outcomes were the same.
  EXPECT_EQ(Prepared().SerializeAsString(), prepared.SerializeAsString());
  EXPECT_THAT(lifecycle_->RestartsHeld(), ElementsAre("gone", "workload")) << "held once";
  EXPECT_THAT(Rows(prepared), ElementsAre(Row{"workload", kStopped, 1, kNotRequested, 0, ""},
                                          Row{"actions", kPreserved, 2, kNotRequested, 0, ""},
                                          Row{"gone", kAlreadyStopped, 3, kNotRequested, 0, ""},
                                          Row{"api-gateway", kPreserved, 4, kNotRequested, 0, ""},
                                          Row{"database", kPreserved, 5, kNotRequested, 0, ""}));
  lifecycle_->ClearCalls();
  const auto restored = Restored(prepared.revision());
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("start workload"));
  EXPECT_THAT(lifecycle_->RestartsHeld(), IsEmpty());
  EXPECT_EQ(restored.state(), v1::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  // The preparation order numbers all five plugins, preserved ones included, while the restoration
  // order counts only those to be brought back. workload is therefore first in both, though four
  // others precede it in start order.
  EXPECT_EQ(Rows(restored)[0], (Row{"workload", kStopped, 1, kStarted, 1, ""}));
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_EQ(Rows(restored)[i].restoration, kNotRequested);
}

TEST_F(HostTransitionCoordinatorTest, APreparedTransitionIsAnsweredAgainAndAnotherIdentityRefused) {
  Plugins({{"x", true}});
  const auto prepared = Prepared();
  lifecycle_->ClearCalls();
  EXPECT_EQ(Prepared().SerializeAsString(), prepared.SerializeAsString());
  EXPECT_THAT(lifecycle_->Calls(), IsEmpty());

  auto other_execution = Identity();
  other_execution.set_action_execution_id("exec-2");
  auto other_hash = Identity();
  std::string hash(32, 'h');
  // Only the last byte differs, so a comparison that stopped short of the full hash would accept
  // this identity.
  hash.back() = 'H';
  other_hash.set_canonical_intent_hash(hash);
  for (const auto& identity : {other_execution, other_hash}) {
    auto prepare = coordinator_->Prepare(&identity);
    ASSERT_FALSE(prepare.has_value());
    EXPECT_TRUE(base::Is(prepare.error(), ErrHostTransitionIdentityMismatch));
    EXPECT_EQ(prepare.error().Message(), "host transition identity mismatch");
    auto query = coordinator_->Query(&identity);
    ASSERT_FALSE(query.has_value());
    EXPECT_TRUE(base::Is(query.error(), ErrHostTransitionIdentityMismatch));
    // The revision is the current one, so nothing but the identity can be the reason for the
    // refusal.
    auto restore = coordinator_->Restore(&identity, prepared.revision());
    ASSERT_FALSE(restore.has_value());
    EXPECT_TRUE(base::Is(restore.error(), ErrHostTransitionIdentityMismatch));
  }
  // None of the six refused calls may leave a trace in the receipt of the rightful identity.
  EXPECT_EQ(Stored().SerializeAsString(), prepared.SerializeAsString());
}

TEST_F(HostTransitionCoordinatorTest, AnInvalidIdentityIsRefusedBeforeAnythingIsDone) {
  Plugins({{"x", true}});
  auto with = [](auto change) {
    auto identity = Identity();
    change(identity);
    return identity;
  };
  const struct {
    const char* name;
    std::optional<v1::HostTransitionIdentity> identity;
  } cases[] = {
      {"absent", std::nullopt},
      {"protocol v2", with([](auto& i) { i.set_protocol_version("v2"); })},
      {"no transition id", with([](auto& i) { i.clear_transition_id(); })},
      {"no action execution id", with([](auto& i) { i.clear_action_execution_id(); })},
      {"shutdown", with([](auto& i) { i.set_action_type(v1::ACTION_TYPE_SYSTEM_SHUTDOWN); })},
      {"31-byte hash", with([](auto& i) { i.set_canonical_intent_hash(std::string(31, 'h')); })},
      {"33-byte hash", with([](auto& i) { i.set_canonical_intent_hash(std::string(33, 'h')); })},
  };
  for (const auto& c : cases) {
    // An absent identity becomes a null pointer, the form in which a request without one reaches
    // the coordinator.
    const v1::HostTransitionIdentity* identity = c.identity ? &*c.identity : nullptr;
    // The three calls finish before the loop body first runs, and the revision 1 given to Restore
    // is beside the point: the identity is checked before the store is consulted.
    for (auto result : {coordinator_->Prepare(identity), coordinator_->Query(identity),
                        coordinator_->Restore(identity, 1)}) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Message(), "invalid host transition identity") << c.name;
    }
  }
  EXPECT_EQ(store_->Puts(), 0);
  EXPECT_THAT(lifecycle_->Calls(), IsEmpty());
}

TEST_F(HostTransitionCoordinatorTest, AnInterruptedPreparationResumesFromItsLastStoredStep) {
  Plugins({{"x", true}, {"y", true}, {"z", true}});
  const base::Error disk_full("write host transition receipt store: no space left on device");
  // The first write creates the receipt, the second records z, the third (y) fails.
  store_->FailPut(3, disk_full);
  const auto identity = Identity();
  auto interrupted = coordinator_->Prepare(&identity);
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_TRUE(interrupted.error().SameAs(disk_full));
  auto stored = Stored();
  // The failed third write leaves revision 2 in place, with z decided. y has in fact been stopped,
  // but the receipt still shows it as open, and this gap is what the resumption has to settle.
  EXPECT_EQ(stored.revision(), 2u);
  EXPECT_EQ(stored.state(), v1::HOST_TRANSITION_RECEIPT_STATE_PREPARING);
  EXPECT_THAT(Rows(stored), ElementsAre(Row{"z", kStopped, 1, kNotRequested, 0, ""},
                                        Row{"y", kToStop, 2, kNotRequested, 0, ""},
                                        Row{"x", kToStop, 3, kNotRequested, 0, ""}));

  // Between the steps the receipt can be read but not restored.
  auto query = coordinator_->Query(&identity);
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->revision(), 2u);
  auto refused = coordinator_->Restore(&identity, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "host transition receipt is not restorable in state "
            "HOST_TRANSITION_RECEIPT_STATE_PREPARING");
  // The revision is compared before the state: naming the current revision 2 is refused because of
  // PREPARING, while the outdated 1 is answered with the stored receipt and no error.
  auto stale = coordinator_->Restore(&identity, 1);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->SerializeAsString(), stored.SerializeAsString());

  // y was stopped before the write failed: nothing confirms it, and it is not stopped again.
  lifecycle_->ClearCalls();
  coordinator_ = Restarted();
  const auto resumed = Prepared();
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("stop x"));
  // The resumption goes on from revision 2: y as unconfirmed is 3, x is 4 and the final state is
  // 5. z is already decided and still stopped, so it takes no write.
  EXPECT_EQ(resumed.revision(), 5u);
  EXPECT_EQ(resumed.state(), v1::HOST_TRANSITION_RECEIPT_STATE_PREPARATION_FAILED);
  EXPECT_EQ(resumed.failure().stable_code(), "plugin_preparation_incomplete");
  EXPECT_THAT(Rows(resumed), ElementsAre(Row{"z", kStopped, 1, kNotRequested, 0, ""},
                                         Row{"y", kStopTimedOut, 2, kNotRequested, 0,
                                             "plugin_stop_outcome_unconfirmed"},
                                         Row{"x", kStopped, 3, kNotRequested, 0, ""}));
  // Only a PREPARED receipt becomes the expected transition. One unconfirmed stop is enough to end
  // in PREPARATION_FAILED, even though no plugin runs any more.
  EXPECT_FALSE(coordinator_->Expected().has_value());

  // A failed preparation is not prepared again, but it is restorable.
  lifecycle_->ClearCalls();
  EXPECT_EQ(Prepared().SerializeAsString(), resumed.SerializeAsString());
  const auto restored = Restored(5);
  // y is started too, although its stop was recorded as timed out: a restoration covers plugins
  // whose stop failed or stayed unconfirmed, not just those recorded as stopped.
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("start x", "start y", "start z"));
  EXPECT_EQ(restored.state(), v1::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  EXPECT_FALSE(restored.has_failure());
}

// The hold of a preparation lasts only as long as its transition: a preparation that fails on
// its store holds nothing once it has answered (a retry holds again), and a transition prepared
// after another takes the other's place.
TEST_F(HostTransitionCoordinatorTest, AHoldEndsWithAFailedPreparationAndWithTheNextTransition) {
  Plugins({{"x", true}, {"y", false}});
  // The first write creates the receipt with y already stopped; the second, which would record the
  // stop of x, fails.
  store_->FailPut(2, base::Error("write host transition receipt store: no space left on device"));
  const auto identity = Identity();
  ASSERT_FALSE(coordinator_->Prepare(&identity).has_value());
  EXPECT_THAT(lifecycle_->RestartsHeld(), IsEmpty());

  // x's stop went unrecorded: the retry fails the preparation, which still holds until restored.
  EXPECT_EQ(Prepared().state(), v1::HOST_TRANSITION_RECEIPT_STATE_PREPARATION_FAILED);
  EXPECT_THAT(lifecycle_->RestartsHeld(), ElementsAre("x", "y"));
  const auto next = Prepared(Identity("t2"));
  // t2 finds both plugins stopped and has nothing to stop, so it succeeds where t1 failed. It
  // still holds their restarts, or a pending one could bring a plugin back.
  EXPECT_EQ(next.state(), v1::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
  EXPECT_THAT(lifecycle_->RestartsHeld(), ElementsAre("x", "y")) << "held for t2 alone";
  Restored(next.revision(), Identity("t2"));
  // Restoring t2 empties the list, which shows that the hold of t1 was released when t2 was
  // prepared. Otherwise x and y would still be held for t1.
  EXPECT_THAT(lifecycle_->RestartsHeld(), IsEmpty());
}

TEST_F(HostTransitionCoordinatorTest, AResumedPreparationStopsAgainWhatRunsAgain) {
  Plugins({{"x", true}, {"z", true}, {"a", false}});
  // The agent dies after z's stop is stored and while x is being stopped; its restart's autostart
  // brings every one of them back.
  store_->FailPut(3, base::Error("killed"));
  // a is not running, so its outcome goes into the first write and needs none of its own. The
  // second write records z and the third, for x, fails.
  const auto identity = Identity();
  ASSERT_FALSE(coordinator_->Prepare(&identity).has_value());
  EXPECT_THAT(Rows(Stored()), ElementsAre(Row{"a", kAlreadyStopped, 1, kNotRequested, 0, ""},
                                          Row{"z", kStopped, 2, kNotRequested, 0, ""},
                                          Row{"x", kToStop, 3, kNotRequested, 0, ""}));
  for (const char* name : {"x", "z", "a"})
    lifecycle_->SetRunning(name, true);

  lifecycle_->ClearCalls();
  coordinator_ = Restarted();
  const auto resumed = Prepared();
  // What runs now outweighs what was recorded: z was stored as stopped and a as already stopped,
  // yet both are stopped again. x has no outcome but is running, so it gets an ordinary stop
  // rather than counting as unconfirmed.
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("stop a", "stop z", "stop x"));
  EXPECT_EQ(resumed.state(), v1::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
  // a changes from already stopped to stopped. This matters afterwards, because a restoration
  // starts only what the preparation stopped or tried to stop.
  EXPECT_THAT(Rows(resumed), ElementsAre(Row{"a", kStopped, 1, kNotRequested, 0, ""},
                                         Row{"z", kStopped, 2, kNotRequested, 0, ""},
                                         Row{"x", kStopped, 3, kNotRequested, 0, ""}));
  for (const auto& plugin : lifecycle_->Snapshot())
    EXPECT_FALSE(plugin.Running) << plugin.Name;
  EXPECT_EQ(Stored().SerializeAsString(), resumed.SerializeAsString());
}

TEST_F(HostTransitionCoordinatorTest, FailedStopsLeaveOnlyFixedEvidence) {
  Plugins({{"late", true}, {"broken", true}, {"vanished", true}, {"fine", true}});
  // The error is wrapped with a longer message, so it has to be recognised by the sentinel it
  // wraps and not by its text.
  lifecycle_->FailStop("late", base::WrapWithMessage(ErrHostTransitionOperationTimedOut,
                                                     "host transition operation timed out: "
                                                     "graceful plugin stop deadline missed"));
  lifecycle_->FailStop("broken", base::Error("kill /secret/path/plugin: operation not permitted"));
  lifecycle_->FailStop("vanished", ErrHostTransitionPluginStopUnconfirmed);
  const auto receipt = Prepared();
  EXPECT_EQ(receipt.state(), v1::HOST_TRANSITION_RECEIPT_STATE_PREPARATION_FAILED);

  const struct {
    const char* name;
    v1::PluginPreparationOutcome outcome;
    v1::FailureClassification classification;
    const char* stable_code;
    const char* detail;
  } expected[] = {
      {"fine", kStopped, v1::FAILURE_CLASSIFICATION_UNSPECIFIED, "", ""},
      {"vanished", kStopTimedOut, v1::FAILURE_CLASSIFICATION_TIMEOUT,
       "plugin_stop_outcome_unconfirmed", "plugin stop completion was not durably confirmed"},
      {"broken", kStopFailed, v1::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE,
       "plugin_lifecycle_failed", "plugin lifecycle operation failed"},
      {"late", kStopTimedOut, v1::FAILURE_CLASSIFICATION_TIMEOUT, "plugin_lifecycle_timed_out",
       "plugin lifecycle operation exceeded its bounded deadline"},
  };
  ASSERT_EQ(receipt.plugins_size(), 4);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& plugin = receipt.plugins(static_cast<int>(i));
    EXPECT_EQ(plugin.plugin_name(), expected[i].name);
    EXPECT_EQ(plugin.preparation(), expected[i].outcome) << expected[i].name;
    EXPECT_EQ(plugin.failure().classification(), expected[i].classification) << expected[i].name;
    EXPECT_EQ(plugin.failure().stable_code(), expected[i].stable_code) << expected[i].name;
    EXPECT_EQ(plugin.failure().redacted_detail(), expected[i].detail) << expected[i].name;
  }
  // The receipt as a whole carries one general classification, although two of its three failed
  // plugins are classified as timeouts.
  EXPECT_EQ(receipt.failure().classification(), v1::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE);
  EXPECT_EQ(receipt.failure().redacted_detail(),
            "one or more workload plugins could not be stopped");
  // Searches the whole serialized receipt, so the text of the lifecycle error cannot have slipped
  // into another field either.
  EXPECT_THAT(receipt.SerializeAsString(), Not(HasSubstr("secret")));

  // Plugins whose stop failed are restored too; those still running are not started again.
  lifecycle_->ClearCalls();
  const auto restored = Restored(receipt.revision());
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("start fine"));
  EXPECT_EQ(restored.state(), v1::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  std::vector<v1::PluginRestorationOutcome> restorations;
  for (const auto& plugin : restored.plugins())
    restorations.push_back(plugin.restoration());
  EXPECT_THAT(restorations,
              ElementsAre(kStarted, kAlreadyRunning, kAlreadyRunning, kAlreadyRunning));
}

TEST_F(HostTransitionCoordinatorTest, ARestorationRetriesOnlyTheStartsThatFailed) {
  Plugins({{"x", true}, {"y", true}, {"z", true}});
  const auto prepared = Prepared();
  lifecycle_->FailStart("y", base::WrapWithMessage(ErrHostTransitionOperationTimedOut,
                                                   "host transition operation timed out: "
                                                   "plugin registration"));
  lifecycle_->ClearCalls();
  const auto failed = Restored(prepared.revision());
  // The failed start of y does not end the restoration: z is still started after it.
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("start x", "start y", "start z"));
  EXPECT_EQ(failed.state(), v1::HOST_TRANSITION_RECEIPT_STATE_RESTORATION_FAILED);
  EXPECT_EQ(failed.failure().stable_code(), "plugin_restoration_incomplete");
  EXPECT_EQ(failed.failure().redacted_detail(),
            "one or more drained workload plugins could not be restored");
  EXPECT_THAT(Rows(failed),
              ElementsAre(Row{"z", kStopped, 1, kStarted, 3, ""},
                          Row{"y", kStopped, 2, kStartTimedOut, 2, "plugin_lifecycle_timed_out"},
                          Row{"x", kStopped, 3, kStarted, 1, ""}));

  // A stale revision changes nothing.
  lifecycle_->ClearFailures();
  // The injected failure is cleared before the stale request, so a restoration wrongly begun by it
  // would start y and be seen in the calls.
  lifecycle_->ClearCalls();
  EXPECT_EQ(Restored(failed.revision() - 1).SerializeAsString(), failed.SerializeAsString());
  EXPECT_THAT(lifecycle_->Calls(), IsEmpty());

  const auto retried = Restored(failed.revision());
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("start y"));
  EXPECT_EQ(retried.state(), v1::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  EXPECT_FALSE(retried.has_failure());
  // y keeps restoration order 2 from the first attempt and its failure is cleared; x and z keep
  // their recorded starts.
  EXPECT_THAT(Rows(retried), ElementsAre(Row{"z", kStopped, 1, kStarted, 3, ""},
                                         Row{"y", kStopped, 2, kStarted, 2, ""},
                                         Row{"x", kStopped, 3, kStarted, 1, ""}));
  // Entering RESTORING, y, the final state.
  EXPECT_EQ(retried.revision(), failed.revision() + 3);

  // RESTORED is final.
  lifecycle_->ClearCalls();
  EXPECT_EQ(Restored(retried.revision()).SerializeAsString(), retried.SerializeAsString());
  EXPECT_THAT(lifecycle_->Calls(), IsEmpty());
}

TEST_F(HostTransitionCoordinatorTest, AnInterruptedRestorationResumesWhateverTheRevision) {
  Plugins({{"x", true}, {"y", true}});
  const auto prepared = Prepared();
  // Entering RESTORING and x are stored; the write after y fails.
  store_->FailPut(3, base::Error("replace host transition receipt store: rename: i/o error"));
  const auto identity = Identity();
  ASSERT_FALSE(coordinator_->Restore(&identity, prepared.revision()).has_value());
  auto stored = Stored();
  EXPECT_EQ(stored.state(), v1::HOST_TRANSITION_RECEIPT_STATE_RESTORING);
  EXPECT_THAT(Rows(stored), ElementsAre(Row{"y", kStopped, 1, kNotRequested, 0, ""},
                                        Row{"x", kStopped, 2, kStarted, 1, ""}));

  lifecycle_->ClearCalls();
  // Revision 0 matches no stored receipt. It is accepted because a receipt in RESTORING is resumed
  // before the revision is compared; otherwise a caller that missed the interrupted answer would
  // be stuck.
  const auto resumed = Restored(0);
  // y was started before the failed write and is running now.
  EXPECT_THAT(lifecycle_->Calls(), IsEmpty());
  EXPECT_EQ(resumed.state(), v1::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  // y is recorded as already running, since its own start was not stored, but it still gets its
  // place 2 in the order. x keeps the outcome stored before the interruption.
  EXPECT_THAT(Rows(resumed), ElementsAre(Row{"y", kStopped, 1, kAlreadyRunning, 2, ""},
                                         Row{"x", kStopped, 2, kStarted, 1, ""}));
}

TEST_F(HostTransitionCoordinatorTest, TheExpectedTransitionIsThePreparedOneUntilItsRestoration) {
  Plugins({{"x", true}});
  EXPECT_FALSE(coordinator_->Expected().has_value());
  const auto prepared = Prepared();
  auto expected = coordinator_->Expected();
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(expected->identity.SerializeAsString(), Identity().SerializeAsString());
  EXPECT_EQ(expected->revision, prepared.revision());

  // Not kept across a restart, until a query of the prepared receipt remembers it again.
  coordinator_ = Restarted();
  EXPECT_FALSE(coordinator_->Expected().has_value());
  const auto identity = Identity();
  ASSERT_TRUE(coordinator_->Query(&identity).has_value());
  ASSERT_TRUE(coordinator_->Expected().has_value());
  EXPECT_EQ(coordinator_->Expected()->revision, prepared.revision());

  Restored(prepared.revision());
  EXPECT_FALSE(coordinator_->Expected().has_value());
  // The query succeeds, yet a RESTORED receipt is not remembered as expected, unlike the PREPARED
  // one above.
  ASSERT_TRUE(coordinator_->Query(&identity).has_value());
  EXPECT_FALSE(coordinator_->Expected().has_value());

  const auto unknown = Identity("t2");
  // Prepare is left out because it would create a transition under the unknown id instead of
  // reporting it as not found.
  for (auto result : {coordinator_->Query(&unknown), coordinator_->Restore(&unknown, 1)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::Is(result.error(), ErrHostTransitionNotFound));
    EXPECT_EQ(result.error().Message(), "host transition not found");
  }
}

TEST_F(HostTransitionCoordinatorTest, AQueryBetweenTwoStopsSeesTheOutcomesDecidedSoFar) {
  Plugins({{"x", true}, {"y", true}});
  std::optional<v1::HostTransitionReceipt> seen;
  lifecycle_->OnCall([&](const std::string& call) {
    if (call != "stop x") return;
    const auto identity = Identity();
    // Runs on the thread of Prepare, inside its stop of x. Query locks mu_, so this works only
    // because the preparation lets go of mu_ while the lifecycle acts.
    auto query = coordinator_->Query(&identity);
    if (query) seen = *query;
  });
  Prepared();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->state(), v1::HOST_TRANSITION_RECEIPT_STATE_PREPARING);
  EXPECT_THAT(Rows(*seen), ElementsAre(Row{"y", kStopped, 1, kNotRequested, 0, ""},
                                       Row{"x", kToStop, 2, kNotRequested, 0, ""}));
}

TEST_F(HostTransitionCoordinatorTest, ARepeatedPrepareWaitsForTheRunningOneAndGetsItsReceipt) {
  Plugins({{"x", true}, {"y", true}});
  std::optional<std::thread> second;
  // Starts as a failure, so a second thread that did not store its result cannot pass for a
  // successful one.
  base::Result<v1::HostTransitionReceipt> repeated = base::Fail(base::Error("not run"));
  lifecycle_->OnCall([&](const std::string& call) {
    // The thread is created only once: replacing a std::thread that has not been joined would
    // terminate the process.
    if (call != "stop y") return;
    second.emplace([&] {
      const auto identity = Identity();
      repeated = coordinator_->Prepare(&identity);
    });
  });
  const auto first = Prepared();
  ASSERT_TRUE(second.has_value());
  // The join comes before repeated is read, which the other thread writes without a lock. The
  // result is the same whether that thread waited on preparationMu_ or reached it only after the
  // first preparation had ended.
  second->join();
  ASSERT_TRUE(repeated.has_value()) << repeated.error().Message();
  EXPECT_EQ(repeated->SerializeAsString(), first.SerializeAsString());
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("stop y", "stop x"));
}

}  // namespace
}  // namespace belmoric::plugin_runtime
