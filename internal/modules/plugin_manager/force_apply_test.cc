/*
 * Exercises force-apply from the bytes on the bus to the change carried out. The two decoder tests
 * call the free functions directly and compare error texts. The handler tests run a
 * ForceApplyHandler on a test bus whose plugin control exchange is served by the fixture, so a
 * test decides which gateway instance counts as running and can count how often that was asked.
 * RecordingDeferrals takes the place of the parked changes and records what was carried out. The
 * last test adds the listener, so there commands arrive through Publish and the outcome is read
 * from the recorded logs.
 */
#include "internal/modules/plugin_manager/force_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/core/exchanges.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/module/testing/module_testing.h"

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;

// Two well-formed ids that differ, so a refusal of one while the other is parked is about which is
// current and not about its format.
constexpr std::string_view kParkedId = "5f0c2a7e-3b1d-4c8e-9a6f-0d2e4b7c9a10";
constexpr std::string_view kOtherId = "0b7e9d1c-2a4f-4e6b-8c3d-5f1a7e9b2c40";

// The schema goes in without quotes, so a case can pass any number spelling, such as 1.0 or 1e400.
// The name and id are not escaped, so they must not hold quotes or backslashes. Doubled braces are
// fmt's escape for a single one.
std::string Payload(std::string_view name, std::string_view id, std::string_view schema = "1") {
  return fmt::format(R"({{"schema_version":{},"plugin_name":"{}","deferral_id":"{}"}})", schema,
                     name, id);
}

// A payload padded with trailing white space to exactly `size` bytes.
std::string PaddedTo(size_t size) {
  // The unpadded command is 93 bytes, so a size of 1024 adds 931 spaces. A size below 93 would cut
  // the JSON short instead of padding it.
  std::string payload = Payload("web", kParkedId);
  payload.resize(size, ' ');
  return payload;
}

// Runs each payload through the decoder and compares the whole message, so a change in the order
// of the checks shows up as a different detail.
TEST(ForceApplyPayloadTest, AcceptsOnlyOneStrictCommand) {
  struct Case {
    std::string name, payload, detail;  // empty detail: accepted
  };
  const std::string invalid = "plugin force apply: invalid command payload: ";
  // Sizes and names come in pairs around the limit: 1024 and 1025 bytes, 128 and 129 characters.
  // The schema 18446744073709551617 is 2^64 + 1, which would wrap to the supported value 1 if it
  // were cut to 64 bits, so it must fail as a type mismatch. The id without hyphens is padded by
  // "-abc" from 32 to 36 characters; it thus has the length of a UUID and reaches the format
  // check, while "not-a-uuid" already fails on its length of 10.
  const std::vector<Case> cases = {
      {"plain", Payload("web", kParkedId), ""},
      {"1024 bytes", PaddedTo(1024), ""},
      {"128-byte name", Payload(std::string(128, 'n'), kParkedId), ""},
      {"upper-case id", Payload("web", "5F0C2A7E-3B1D-4C8E-9A6F-0D2E4B7C9A10"), ""},
      {"empty", "", "payload size is outside bounds"},
      {"1025 bytes", PaddedTo(1025), "payload size is outside bounds"},
      {"extra key",
       R"({"schema_version":1,"plugin_name":"web","deferral_id":")" + std::string(kParkedId) +
           R"(","force":true})",
       "json: unknown field \"force\""},
      {"extra key set to null",
       R"({"schema_version":1,"plugin_name":"web","deferral_id":")" + std::string(kParkedId) +
           R"(","force":null})",
       "json: unknown field \"force\""},
      // The first fault in document order is the one reported.
      {"faults in document order", R"({"zone":1,"schema_version":"1"})",
       "json: unknown field \"zone\""},
      {"key in other case",
       R"({"schema_version":1,"Plugin_Name":"web","deferral_id":")" + std::string(kParkedId) +
           R"("})",
       "json: unknown field \"Plugin_Name\""},
      {"second object", Payload("web", kParkedId) + " {}", "payload has trailing content"},
      {"broken", R"({"schema_version":1,)", "unexpected end of JSON input"},
      {"not an object", "[1]", "json: cannot unmarshal array into a force-apply command"},
      {"schema as text", R"({"schema_version":"1"})",
       "json: cannot unmarshal string into field schema_version of type int"},
      {"schema 2", Payload("web", kParkedId, "2"), "unsupported schema or plugin name"},
      {"schema 1.0", Payload("web", kParkedId, "1.0"),
       "json: cannot unmarshal number 1.0 into field schema_version of type int"},
      {"schema 1e0", Payload("web", kParkedId, "1e0"),
       "json: cannot unmarshal number 1e0 into field schema_version of type int"},
      {"schema beyond 64 bits", Payload("web", kParkedId, "9223372036854775809"),
       "json: cannot unmarshal number 9223372036854775809 into field schema_version of type int"},
      {"schema beyond a double", Payload("web", kParkedId, "1e400"),
       "json: cannot unmarshal number 1e400 into field schema_version of type int"},
      {"schema beyond any integer", Payload("web", kParkedId, "18446744073709551617"),
       "json: cannot unmarshal number 18446744073709551617 into field schema_version of type "
       "int"},
      {"no schema", R"({"plugin_name":"web","deferral_id":")" + std::string(kParkedId) + R"("})",
       "unsupported schema or plugin name"},
      {"trailing space", Payload("web ", kParkedId), "unsupported schema or plugin name"},
      {"empty name", Payload("", kParkedId), "unsupported schema or plugin name"},
      {"129-byte name", Payload(std::string(129, 'n'), kParkedId),
       "unsupported schema or plugin name"},
      {"not a uuid", Payload("web", "not-a-uuid"), "deferral ID: invalid UUID length: 10"},
      {"uuid without hyphens", Payload("web", "5f0c2a7e3b1d4c8e9a6f0d2e4b7c9a10-abc"),
       "deferral ID: invalid UUID format"},
  };
  // An accepted case skips the error checks with continue; a refused one is checked for both its
  // text and its kind, since callers match the kind.
  for (const Case& c : cases) {
    auto got = decodeForceApplyPayload(c.payload);
    if (c.detail.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->SchemaVersion, 1) << c.name;
      EXPECT_FALSE(got->PluginName.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), invalid + c.detail) << c.name;
    EXPECT_TRUE(base::Is(got.error(), forceApplyInvalidPayload)) << c.name;
  }
}

// The good frame is built by the bus's own formatter, so the test also holds the decoder to the
// format that publishers produce. The source comes back as sent: decoding a frame does not
// authenticate it.
TEST(ForceApplyFrameTest, TakesOnlyTheExactTopic) {
  auto good = bus::v1::formatPublishMessage("force-apply", "api-gateway.Ab12Cd34",
                                            {{"command_id", "c1"}}, "{}");
  ASSERT_TRUE(good);
  auto envelope = decodeForceApplyFrame(*good);
  ASSERT_TRUE(envelope) << envelope.error().Message();
  EXPECT_EQ(envelope->source(), "api-gateway.Ab12Cd34");
  EXPECT_EQ(envelope->payload(), "{}");

  // This topic begins with "force-apply", so a decoder that compared only a prefix would accept
  // it.
  auto longer = bus::v1::formatPublishMessage("force-apply-all", "x", {}, "{}");
  ASSERT_TRUE(longer);
  const std::string invalid = "plugin force apply: invalid command payload: ";
  struct Case {
    std::string name, frame, error;
  };
  // The frame without a separator is exactly the topic text, which must not pass as a command with
  // an empty envelope.
  for (const Case& c : {
           Case{"longer topic", *longer, invalid + "unexpected bus frame or topic"},
           Case{"no separator", "force-apply", invalid + "unexpected bus frame or topic"},
           Case{"broken envelope", "force-apply\n\xff\xff\xff", invalid + "decode bus envelope: "},
       }) {
    auto got = decodeForceApplyFrame(c.frame);
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared, because for the broken envelope the envelope decoder's own text
    // follows the prefix.
    EXPECT_TRUE(got.error().Message().starts_with(c.error))
        << c.name << ": " << got.error().Message();
    EXPECT_TRUE(base::Is(got.error(), forceApplyInvalidPayload)) << c.name;
  }
}

// Stands in for the deferral tables: parked ids per plugin, every carrying-out recorded; a
// carried-out change is dropped unless the test makes it stay parked.
class RecordingDeferrals final : public DeferralApplier {
 public:
  std::optional<std::string> parkedDeferralID(const std::string& plugin) override {
    base::MutexLock lock(mu_);
    auto found = parked_.find(plugin);
    if (found == parked_.end()) return std::nullopt;
    return found->second;
  }
  // The call is recorded even when the change stays parked, so Applied counts attempts and not
  // successes. The notification comes after both updates and under the lock, so a waiter that
  // wakes sees the finished state.
  void applyParkedDeferral(const std::string& plugin, const std::string& id) override {
    base::MutexLock lock(mu_);
    applied_.push_back(plugin + " " + id);
    if (!stays_parked_) parked_.erase(plugin);
    applied_cv_.NotifyAll();
  }
  // Parking again for the same plugin replaces the earlier id, as a newer change does.
  void Park(const std::string& plugin, std::string_view id) {
    base::MutexLock lock(mu_);
    parked_[plugin] = std::string(id);
  }
  void StayParked() {
    base::MutexLock lock(mu_);
    stays_parked_ = true;
  }
  // Returns a copy, so a test can compare it without the lock while the listener may still be
  // adding entries.
  std::vector<std::string> Applied() const {
    base::MutexLock lock(mu_);
    return applied_;
  }
  // Needed where the listener delivers the commands, since Publish returning does not mean that
  // they were handled. The wait gives up after 10 seconds and returns false, so a lost command
  // fails the test and does not hang it.
  bool WaitForApplied(size_t count) const {
    base::MutexLock lock(mu_);
    return base::testing::WaitBounded(applied_cv_, mu_, 10s,
                                      [&] { return applied_.size() >= count; });
  }

 private:
  // Mutable because the const readers have to lock and wait too.
  mutable base::Mutex mu_;
  mutable base::CondVar applied_cv_;
  std::map<std::string, std::string> parked_;
  std::vector<std::string> applied_;
  bool stays_parked_ = false;
};

// The handler on a real bus, with a plugin runtime that reports the "api-gateway" instance the
// test says is running.
class ForceApplyHandlerTest : public ::testing::Test {
 protected:
  // Stands in for the plugin runtime's side of the identity question. The expectations inside the
  // reply function pin the request itself: the method, the caller name and the plugin asked about.
  void SetUp() override {
    ASSERT_TRUE(
        bus_->Serve(std::string(core::kPluginControlExchange),
                    [this](const std::string&, const std::string& method, const std::string& caller,
                           const core::Metadata&, const std::string& name) {
                      core::RpcReply reply;
                      base::MutexLock lock(mu_);
                      // Counted before the answer is chosen, so a query that ends in "plugin not
                      // running" counts as well.
                      ++instance_queries_;
                      EXPECT_EQ(method, "get_plugin_instance_id");
                      EXPECT_EQ(caller, "plugin_manager");
                      EXPECT_EQ(name, "api-gateway");
                      // An empty gateway_ means that no instance runs, and the caller then gets an
                      // error instead of an empty identity.
                      if (gateway_.empty()) {
                        reply.error = base::Error("plugin not running");
                      } else {
                        reply.payload = gateway_;
                      }
                      return reply;
                    }));
  }
  // The reply function uses mu_ and gateway_ through this, so the bus is closed here, while the
  // fixture's members still exist.
  void TearDown() override { EXPECT_TRUE(bus_->Close()); }

  // The default metadata carries a command id, which the handler demands; a case about a missing
  // or blank id passes its own metadata.
  static bus::v1::Envelope Envelope(const std::string& source, const std::string& payload,
                                    core::Metadata metadata = {{"command_id", "cmd-1"}}) {
    bus::v1::Envelope envelope;
    envelope.set_source(source);
    envelope.mutable_metadata()->insert(metadata.begin(), metadata.end());
    envelope.set_payload(payload);
    return envelope;
  }
  void SetGateway(std::string identity) {
    base::MutexLock lock(mu_);
    gateway_ = std::move(identity);
  }
  int InstanceQueries() {
    base::MutexLock lock(mu_);
    return instance_queries_;
  }

  // Order matters in these members: handler_ is built from the four before it and keeps a
  // reference to reconcile_lock_, so it must be declared after them and is destroyed before them.
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  std::shared_ptr<RecordingDeferrals> deferrals_ = std::make_shared<RecordingDeferrals>();
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  ReconcileLock reconcile_lock_;
  ForceApplyHandler handler_{bus_, reconcile_lock_, deferrals_, logging::Logger(records_)};
  base::Mutex mu_;
  // The identity is the plugin name, a dot and an instance part. Cases with "Old12345" share the
  // name and differ only in the instance, so a check of the name alone would not tell them apart.
  std::string gateway_ = "api-gateway.Cur12345";
  int instance_queries_ = 0;
};

TEST_F(ForceApplyHandlerTest, TheCurrentCommandIsCarriedOutOnceAndItsRepeatDoesNothing) {
  deferrals_->Park("web", kParkedId);
  const auto envelope = Envelope("api-gateway.Cur12345", Payload("web", kParkedId));
  EXPECT_TRUE(handler_.handleForceApplyEnvelope(&envelope));
  EXPECT_THAT(deferrals_->Applied(), ::testing::ElementsAre("web " + std::string(kParkedId)));
  // The first delivery removed the parked change, so nothing is parked now. The repeat succeeds
  // because its id is the last one carried out for "web", and the count of 1 shows that no second
  // attempt was made.
  EXPECT_TRUE(handler_.handleForceApplyEnvelope(&envelope));
  EXPECT_EQ(deferrals_->Applied().size(), 1u);

  // A newer intent replaced the record: the old id is no longer current, nor is the new one's
  // predecessor remembered as applied.
  deferrals_->Park("web", kOtherId);
  auto stale = handler_.handleForceApplyEnvelope(&envelope);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "plugin force apply: deferral ID is not current");
  EXPECT_EQ(deferrals_->Applied().size(), 1u);
}

TEST_F(ForceApplyHandlerTest, ACommandLetsTheFailedInstallsOfItsPluginBeTriedAtOnce) {
  // Waits measured in hours keep both holds in force for the whole test, so only the command can
  // end one. The "db" entry shows that clearing is limited to the plugin named.
  auto installs = std::make_shared<InstallBackoff>(std::chrono::hours(1), std::chrono::hours(6));
  (void)installs->noteInstallFailure("web", "2.0", "aa", base::Error("no space left"));
  (void)installs->noteInstallFailure("db", "1.0", "bb", base::Error("no space left"));
  ForceApplyHandler handler(bus_, reconcile_lock_, deferrals_, logging::Logger(records_), installs);
  // Whatever the command finds parked, the back-off of the plugin it names is over.
  const auto envelope = Envelope("api-gateway.Cur12345", Payload("web", kParkedId));
  // Nothing is parked for "web", so the command itself is refused. The hold must be gone all the
  // same, which shows that clearing does not depend on the change being carried out.
  auto refused = handler.handleForceApplyEnvelope(&envelope);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), forceApplyDeferralNotCurrent));
  EXPECT_FALSE(installs->heldInstall("web", "2.0", "aa"));
  EXPECT_TRUE(installs->heldInstall("db", "1.0", "bb"));
  EXPECT_EQ(
      logging::testing::AttrText(
          records_->RecordsOf("plugin install back-off cleared by force-apply").at(0), "plugin"),
      "web");

  // An unauthenticated command changes nothing.
  const auto forged = Envelope("auditor.Cur12345", Payload("db", kParkedId));
  ASSERT_FALSE(handler.handleForceApplyEnvelope(&forged));
  EXPECT_TRUE(installs->heldInstall("db", "1.0", "bb"));
}

TEST_F(ForceApplyHandlerTest, ACommandThatGetsItsTurnAfterTheStopDoesNothing) {
  deferrals_->Park("web", kParkedId);
  // The handler gets a work context that the test can end, in place of the background context used
  // elsewhere.
  auto [work, stop] = base::WithCancel(base::Context::Background());
  ForceApplyHandler handler(bus_, reconcile_lock_, deferrals_, logging::Logger(records_), nullptr,
                            work);
  // Ended before the command comes in, so the handler gets the lock with its work already over. It
  // answers success, and the query count of 0 shows that it stops before even asking which gateway
  // runs.
  stop();
  const auto envelope = Envelope("api-gateway.Cur12345", Payload("web", kParkedId));
  EXPECT_TRUE(handler.handleForceApplyEnvelope(&envelope));
  EXPECT_TRUE(deferrals_->Applied().empty());
  EXPECT_EQ(InstanceQueries(), 0);
}

TEST_F(ForceApplyHandlerTest, AChangeThatStaysParkedIsNoRecordOfSuccess) {
  deferrals_->Park("web", kParkedId);
  // Imitates a change that could not complete: the attempt is recorded but the id remains parked.
  // If the handler remembered the id as carried out at that point, the second delivery would be
  // taken for a repeat and the count would stay at 1.
  deferrals_->StayParked();
  const auto envelope = Envelope("api-gateway.Cur12345", Payload("web", kParkedId));
  EXPECT_TRUE(handler_.handleForceApplyEnvelope(&envelope));
  EXPECT_TRUE(handler_.handleForceApplyEnvelope(&envelope));
  EXPECT_EQ(deferrals_->Applied().size(), 2u) << "a change still parked is tried again";
}

// Checks the order of the checks as well as their results, through the kind of error and through
// whether the runtime was asked.
TEST_F(ForceApplyHandlerTest, RefusesEveryoneButTheRunningGateway) {
  deferrals_->Park("web", kParkedId);
  const std::string good = Payload("web", kParkedId);
  struct Case {
    std::string name;
    std::optional<bus::v1::Envelope> envelope;
    std::string gateway;
    // Whether the handler should get as far as asking for the running instance. An envelope that
    // is absent, or whose command id is missing or blank, is refused without that query.
    bool asks_runtime;
    base::Error kind;
  };
  // The old gateway with the payload "junk" must fail as unauthenticated and not as an invalid
  // payload, which shows that the source is checked before the payload is decoded. The same
  // payload from the current gateway gives the payload error. The last two cases pass both checks
  // and fail only because the id named is not the one parked for that plugin.
  const std::vector<Case> cases = {
      {"no envelope", std::nullopt, "api-gateway.Cur12345", false, forceApplyUnauthenticated},
      {"no command id", Envelope("api-gateway.Cur12345", good, {}), "api-gateway.Cur12345", false,
       forceApplyUnauthenticated},
      {"blank command id", Envelope("api-gateway.Cur12345", good, {{"command_id", " \t"}}),
       "api-gateway.Cur12345", false, forceApplyUnauthenticated},
      {"another plugin", Envelope("auditor.Cur12345", good), "api-gateway.Cur12345", true,
       forceApplyUnauthenticated},
      {"an earlier gateway", Envelope("api-gateway.Old12345", good), "api-gateway.Cur12345", true,
       forceApplyUnauthenticated},
      {"an earlier gateway, bad payload", Envelope("api-gateway.Old12345", "junk"),
       "api-gateway.Cur12345", true, forceApplyUnauthenticated},
      {"no gateway runs", Envelope("api-gateway.Cur12345", good), "", true,
       forceApplyUnauthenticated},
      {"bad payload", Envelope("api-gateway.Cur12345", "junk"), "api-gateway.Cur12345", true,
       forceApplyInvalidPayload},
      {"another id", Envelope("api-gateway.Cur12345", Payload("web", kOtherId)),
       "api-gateway.Cur12345", true, forceApplyDeferralNotCurrent},
      {"nothing parked", Envelope("api-gateway.Cur12345", Payload("db", kParkedId)),
       "api-gateway.Cur12345", true, forceApplyDeferralNotCurrent},
  };
  for (const Case& c : cases) {
    SetGateway(c.gateway);
    // The counter runs on through all cases, so each one is judged by the difference from this
    // reading.
    const int queries = InstanceQueries();
    auto got = handler_.handleForceApplyEnvelope(c.envelope ? &*c.envelope : nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), c.kind)) << c.name << ": " << got.error().Message();
    EXPECT_EQ(InstanceQueries() - queries, c.asks_runtime ? 1 : 0) << c.name;
  }
  // No case carries anything out, so the change parked at the start is still there for each later
  // case to be tested against.
  EXPECT_TRUE(deferrals_->Applied().empty());
}

TEST_F(ForceApplyHandlerTest, TheListenerLogsEachRejectionAndCarriesOutTheRest) {
  deferrals_->Park("web", kParkedId);
  auto handler = std::make_shared<ForceApplyHandler>(bus_, reconcile_lock_, deferrals_,
                                                     logging::Logger(records_));
  auto listener = listenForForceApplyCommands(base::Context::Background(), *bus_, handler,
                                              logging::Logger(records_));
  ASSERT_TRUE(listener);
  const std::string exchange(core::kPluginLifecycleCommandExchange);
  // The valid command is published last and is the only one that can be carried out. Waiting for
  // it therefore also waits for the two rejections, which come first in arrival order.
  ASSERT_TRUE(bus_->Publish(exchange, "force-apply", "auditor.Cur12345", {{"command_id", "c1"}},
                            Payload("web", kParkedId)));
  // The listener receives this longer topic as well, and the exact comparison in
  // decodeForceApplyFrame turns it away; the second rejection detail below shows that.
  ASSERT_TRUE(bus_->Publish(exchange, "force-apply-later", "api-gateway.Cur12345",
                            {{"command_id", "c2"}}, Payload("web", kParkedId)));
  ASSERT_TRUE(bus_->Publish(exchange, "force-apply", "api-gateway.Cur12345", {{"command_id", "c3"}},
                            Payload("web", kParkedId)));
  ASSERT_TRUE(deferrals_->WaitForApplied(1));
  const auto rejected = records_->RecordsOf("plugin force-apply command rejected");
  ASSERT_EQ(rejected.size(), 2u) << "commands are handled in arrival order";
  EXPECT_EQ(rejected[0].level, logging::kLevelWarn);
  EXPECT_EQ(logging::testing::AttrText(rejected[0], "reason"),
            "the command failed authentication, identity fencing, or strict decoding");
  EXPECT_EQ(logging::testing::AttrText(rejected[0], "action"),
            "re-read current plugin state and submit through the authenticated API gateway route");
  // Each rejection leaves two records: a warning with a general reason and the action to take, and
  // a separate one with the precise error.
  const auto details = records_->RecordsOf("plugin force-apply rejection details");
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(logging::testing::AttrText(details[0], "error"),
            "plugin force apply: unauthenticated command source");
  EXPECT_EQ(logging::testing::AttrText(details[1], "error"),
            "plugin force apply: invalid command payload: unexpected bus frame or topic");
  (*listener)->Stop();
}

}  // namespace
}  // namespace belmoric::plugin_manager
