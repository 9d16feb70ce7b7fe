// Registration with the one-time password, the outcome the runtime is handed, and the instance
// secret every later call is checked against.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

#include "tests/grpc/harness.h"

namespace belmoric::plugin_host::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// Drives plugin registration through a test client and checks three places where the result shows:
// the reply to the caller, the outcome queued for the runtime and the done signal. OutcomeText
// turns a queued outcome into text, so an empty queue, a success and an error can all be compared
// with one string. Taking an outcome frees its slot, so the order of TryTake calls matters. The
// authentication tests then use the secret issued at registration, and the last test builds the
// service object directly, without a harness.
std::string OutcomeText(const std::optional<base::Result<>>& outcome) {
  if (!outcome) return "<nothing queued>";
  return *outcome ? "success" : outcome->error().Message();
}

// Each refusal is expected twice with the same text, in the status for the caller and in the
// queued outcome for the runtime. The done signal must close on failure too, so it means that an
// outcome is decided, not that the plugin was accepted.
TEST(RegisterTest, RefusalsAreAnsweredAndHandedToTheRuntime) {
  struct Case {
    const char* name;
    std::string otp;
    // nullopt sends a registration without a manifest, which is refused with a different message
    // than a manifest whose name is empty.
    std::optional<pb::PluginManifest> manifest;
    grpc::StatusCode code;
    const char* message;
  };
  // The wrong passwords are built from this copy. Replacing the first character with "x" keeps the
  // length equal, so only the content differs; that row needs a kOTP that does not itself begin
  // with "x", or it would present the right password.
  const std::string otp(Harness::kOTP);
  const std::vector<Case> cases = {
      {"no manifest", otp, std::nullopt, grpc::StatusCode::INVALID_ARGUMENT,
       "RegisterRequest.Manifest cannot be nil"},
      {"empty name", otp, testplugin::Manifest(""), grpc::StatusCode::INVALID_ARGUMENT,
       "Manifest.Name cannot be empty"},
      {"wrong password", "x" + otp.substr(1), testplugin::Manifest("demo"),
       grpc::StatusCode::UNAUTHENTICATED, "invalid OTP"},
      // The same characters, one short: refused without reading past either string.
      {"shorter password", otp.substr(0, otp.size() - 1), testplugin::Manifest("demo"),
       grpc::StatusCode::UNAUTHENTICATED, "invalid OTP"},
      {"longer password", otp + "3", testplugin::Manifest("demo"),
       grpc::StatusCode::UNAUTHENTICATED, "invalid OTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row, so the outcome and the closed signal checked below can only come
    // from that row's Register call.
    Harness h;
    auto status = h.plugin().Register(c.otp, c.manifest);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(OutcomeText(h.results().TryTake()), c.message);
    EXPECT_TRUE(h.done().IsClosed());
    // Still unregistered: the other methods refuse the caller.
    EXPECT_EQ(h.plugin().NotifyReady().error_message(), "plugin not registered");
  }
}

// Follows one accepted registration through its effects: the reply, the queued outcome, the done
// signal, the restart policy passed to the controller, the log records and a first authenticated
// call.
TEST(RegisterTest, AcceptedRegistrationIssuesTheIdentityAndASecret) {
  Harness h;
  pb::RegisterResponse response;
  auto manifest = testplugin::Manifest("demo", "2.3.4");
  manifest.mutable_restart_policy()->set_policy("on-failure");
  manifest.mutable_restart_policy()->set_restart_delay_seconds(7);
  ASSERT_TRUE(h.plugin().Register(std::string(Harness::kOTP), manifest, &response).ok());

  EXPECT_EQ(response.assigned_id(), Harness::kPluginID);
  ASSERT_THAT(response.instance_secret(), SizeIs(64));
  // The cast matters: passing a negative char to std::isalnum is undefined behaviour.
  for (char c : response.instance_secret())
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_EQ(OutcomeText(h.results().TryTake()), "success");
  EXPECT_TRUE(h.done().IsClosed());

  // The delay set as the number 7 reaches the controller as the text "7", in one single update.
  auto updates = h.controller().Calls("restart_policy");
  ASSERT_THAT(updates, SizeIs(1));
  EXPECT_EQ(updates[0].plugin_id, Harness::kPluginID);
  EXPECT_THAT(updates[0].args, ElementsAre("on-failure", "7"));

  // The secret is never written to a record.
  for (const char* message : {"plugin registered", "plugin instance secret generated"}) {
    auto records = h.RecordsOf(message);
    ASSERT_THAT(records, SizeIs(1)) << message;
    EXPECT_EQ(Harness::Attr(records[0], "plugin"), "demo");
  }
  EXPECT_TRUE(h.plugin().NotifyReady().ok());
}

// The wrong password also gets ALREADY_EXISTS rather than UNAUTHENTICATED, which fixes the order
// of the checks: an existing registration is looked at before the password.
TEST(RegisterTest, SecondRegistrationIsADuplicateWhateverItsPassword) {
  HarnessOptions options;
  options.heartbeat_interval_sec = 1;
  options.service.heartbeat_period = 50ms;
  Harness h(std::move(options));
  h.RegisterPlugin();
  const std::string secret = h.plugin().secret();
  // This also empties the result slot. Were "success" left in it, the first duplicate's outcome
  // would not be queued and the loop would read the old one.
  ASSERT_EQ(OutcomeText(h.results().TryTake()), "success");
  // The heartbeat task starts after the registration has been answered.
  ASSERT_TRUE(h.WaitForRecord("starting heartbeat publisher on"));

  for (const std::string& otp : {std::string(Harness::kOTP), std::string("wrong")}) {
    // The duplicate comes from a client of its own, so h.plugin() keeps the secret it was issued
    // and can show afterwards that the service still accepts it.
    auto second = h.Connect();
    auto status = second->Register(otp, testplugin::Manifest("other"));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(status.error_message(), "plugin already registered");
    EXPECT_EQ(OutcomeText(h.results().TryTake()), "plugin already registered");
  }
  // The first registration, its secret and its one heartbeat task stay.
  EXPECT_TRUE(h.plugin().NotifyReady().ok());
  EXPECT_EQ(h.plugin().secret(), secret);
  EXPECT_THAT(h.RecordsOf("starting heartbeat publisher on"), SizeIs(1));
  EXPECT_THAT(h.RecordsOf("duplicate plugin registration rejected"), SizeIs(2));
}

// The queue keeps the older outcome when its slot is full. If "invalid OTP" was not read, the
// later success is dropped with one log record and TryTake still returns the error; if it was
// read, "success" is queued and nothing is logged. The caller's registration succeeds either way.
TEST(RegisterTest, RightPasswordAfterAWrongOneIsAcceptedButQueuedOnlyInAFreeSlot) {
  for (bool runtime_took_the_error : {false, true}) {
    SCOPED_TRACE(runtime_took_the_error ? "runtime read the first outcome" : "slot still full");
    Harness h;
    EXPECT_EQ(h.plugin().Register("wrong", testplugin::Manifest("demo")).error_message(),
              "invalid OTP");
    if (runtime_took_the_error) {
      EXPECT_EQ(OutcomeText(h.results().TryTake()), "invalid OTP");
    }
    ASSERT_TRUE(h.plugin().Register(std::string(Harness::kOTP), testplugin::Manifest("demo")).ok());
    EXPECT_EQ(OutcomeText(h.results().TryTake()),
              runtime_took_the_error ? "success" : "invalid OTP");
    EXPECT_THAT(h.RecordsOf("plugin registration result not queued"),
                SizeIs(runtime_took_the_error ? 0 : 1));
  }
}

TEST(RegisterTest, FailingRandomSourceRefusesTheRegistrationInsteadOfAGuessableSecret) {
  // Shared because an atomic cannot be copied, while the lambda that captures it should stay
  // copyable.
  auto failures_left = std::make_shared<std::atomic<int>>(1);
  HarnessOptions options;
  options.service.random_source = [failures_left](std::span<unsigned char> out) {
    // fetch_sub returns the value before the subtraction: the first call sees 1 and fails, the
    // second sees 0 and uses the system source, and later calls see negative numbers and do the
    // same.
    if (failures_left->fetch_sub(1) > 0) return false;
    return SystemRandomBytes(out);
  };
  Harness h(std::move(options));

  auto status = h.plugin().Register(std::string(Harness::kOTP), testplugin::Manifest("demo"));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "failed to generate instance secret");
  // The runtime's outcome carries the underlying cause, while the caller's status above has only
  // the general message.
  EXPECT_EQ(OutcomeText(h.results().TryTake()),
            "failed to generate instance secret: cryptographic random source failed");
  EXPECT_EQ(h.plugin().NotifyReady().error_message(), "plugin not registered");
  EXPECT_THAT(h.RecordsOf("cryptographic random source unavailable"), SizeIs(1));

  // Once the source works again the plugin can still register on this object.
  EXPECT_TRUE(h.plugin().Register(std::string(Harness::kOTP), testplugin::Manifest("demo")).ok());
  EXPECT_TRUE(h.plugin().NotifyReady().ok());
}

// The restart policy is a side effect of registering: when the controller rejects it, the only
// trace is a WARN record, and both the caller and the runtime still see success.
TEST(RegisterTest, FailedRestartPolicyUpdateDoesNotFailTheRegistration) {
  Harness h;
  h.controller().FailPolicyUpdates("plugin demo.Ab3dE6gH not found");
  auto manifest = testplugin::Manifest("demo");
  manifest.mutable_restart_policy()->set_policy("never");
  EXPECT_TRUE(h.plugin().Register(std::string(Harness::kOTP), manifest).ok());
  auto degraded = h.RecordsOf("plugin restart policy not updated");
  ASSERT_THAT(degraded, SizeIs(1));
  EXPECT_EQ(degraded[0].level, logging::kLevelWarn);
  EXPECT_EQ(OutcomeText(h.results().TryTake()), "success");

  Harness without_policy;
  without_policy.RegisterPlugin();
  EXPECT_THAT(without_policy.controller().Calls("restart_policy"), SizeIs(0));
}

// With several secrets in the metadata only the first one counts: "wrong then right" is refused
// and "right then wrong" is accepted. All rows share one registration, so calls such as BeginDrain
// in the first row must not make the accepted calls of the last row fail.
TEST(AuthenticateTest, EveryMethodChecksTheFirstPresentedSecret) {
  Harness h;
  h.RegisterPlugin();
  const std::string secret = h.plugin().secret();
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    const char* refusal;  // null: accepted
  };
  // The wrong secret has the issued length of 64, so it must fail on content; the prefix has 63
  // matching characters, so it must fail on length.
  const std::vector<Case> cases = {
      {"issued secret", {secret}, nullptr},
      {"no secret", {}, "missing 'x-plugin-secret' in metadata"},
      {"wrong secret", {std::string(64, 'a')}, "invalid instance secret"},
      {"prefix of the secret", {secret.substr(0, 63)}, "invalid instance secret"},
      {"wrong then right", {"wrong", secret}, "invalid instance secret"},
      {"right then wrong", {secret, "wrong"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.plugin().PresentSecrets(c.secrets);
    auto rpc = h.plugin().OpenRpcStream();
    // Braced initialisers are evaluated left to right, so the calls run in the listed order, all
    // of them before the first check.
    const std::vector<std::pair<const char*, grpc::Status>> calls = {
        {"Publish", h.plugin().Publish("demo.v1.events", "t")},
        {"Subscribe", h.plugin().Subscribe("demo.v1.events", "t")},
        {"Unsubscribe", h.plugin().Unsubscribe("demo.v1.events", "t")},
        {"RegisterRpcHandler", h.plugin().RegisterRpcHandler("demo.v1.control", "run", false)},
        {"NotifyReady", h.plugin().NotifyReady()},
        {"NotifyStartFailed", h.plugin().NotifyStartFailed("x")},
        {"BeginDrain", h.plugin().BeginDrain("x")},
        {"ReportWorkloadState", h.plugin().ReportWorkloadState(pb::WORKLOAD_STATE_IDLE, "", "")},
    };
    for (const auto& [method, status] : calls) {
      if (c.refusal) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << method;
        EXPECT_EQ(status.error_message(), c.refusal) << method;
      } else {
        EXPECT_TRUE(status.ok()) << method << ": " << status.error_message();
      }
    }
    // A stream has no immediate status to compare, so a refusal is read from how it ends, with a
    // bounded wait.
    if (c.refusal) {
      auto end = rpc->WaitEnd(5s);
      ASSERT_TRUE(end);
      EXPECT_EQ(end->error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(end->error_message(), c.refusal);
      auto receive = h.plugin().OpenReceive();
      auto receive_end = receive->WaitEnd(5s);
      ASSERT_TRUE(receive_end);
      EXPECT_EQ(receive_end->error_message(), c.refusal);
    }
  }
  // Four of the six rows are refused, and each of them opens one RPC stream and one receive stream
  // and makes one Subscribe call, hence four records of each kind.
  EXPECT_THAT(h.RecordsOf("plugin rpc stream authentication rejected"), SizeIs(4));
  EXPECT_THAT(h.RecordsOf("plugin receive stream authentication rejected"), SizeIs(4));
  EXPECT_THAT(h.RecordsOf("plugin subscription authentication rejected"), SizeIs(4));
}

// A presented secret makes no difference yet: the answer names the missing registration, not an
// invalid secret.
TEST(AuthenticateTest, CallsBeforeRegistrationAreRefused) {
  Harness h;
  h.plugin().PresentSecrets({"anything"});
  EXPECT_EQ(h.plugin().Subscribe("demo.v1.events", "t").error_message(), "plugin not registered");
  auto receive = h.plugin().OpenReceive();
  auto end = receive->WaitEnd(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(end->error_message(), "plugin not registered");
}

TEST(ServiceObjectTest, ConstructorRefusesMissingCollaboratorsAndEmptyIdentity) {
  auto bus = std::make_shared<rpc::testing::FakeMessageBus>();
  auto manager = rpc::NewRpcManager(bus);
  auto controller = std::make_shared<FakeController>();
  auto queue = std::make_shared<RegistrationResultQueue>();
  auto done = std::make_shared<base::Signal>();
  struct Case {
    const char* name;
    std::string id;
    std::string otp;
    // Selects a null controller in the call below; the other collaborators are valid in every row.
    bool drop_controller;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no controller", "demo.Ab3dE6gH", "otp", true,
       "PluginGRPCServer requires valid dependencies"},
      {"empty id", "", "otp", false, "PluginGRPCServer requires valid pluginID and initial OTP"},
      {"empty password", "demo.Ab3dE6gH", "", false,
       "PluginGRPCServer requires valid pluginID and initial OTP"},
      // Collaborators are checked first.
      {"both", "", "", true, "PluginGRPCServer requires valid dependencies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NewPluginGRPCServer(c.id, c.otp, bus, manager, 30,
                                    c.drop_controller ? nullptr : controller, queue, done);
    // Must be an ASSERT, since the next line reads the error, which exists only when construction
    // failed.
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.error);
  }
  // With valid arguments the object is built, and both Stop and SignalRegistrationDone must
  // tolerate a second call. Only the latter closes the done signal.
  auto made =
      NewPluginGRPCServer("demo.Ab3dE6gH", "otp", bus, manager, 30, controller, queue, done);
  ASSERT_TRUE(made);
  (*made)->Stop();
  (*made)->Stop();
  // Stop leaves the runtime's signal and queue alone.
  EXPECT_FALSE(done->IsClosed());
  EXPECT_FALSE(queue->TryTake());
  (*made)->SignalRegistrationDone();
  (*made)->SignalRegistrationDone();
  EXPECT_TRUE(done->IsClosed());
}

}  // namespace
}  // namespace belmoric::plugin_host::testing
