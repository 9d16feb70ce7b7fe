/*
 * Exercises PluginRegistration without a running gRPC server, using lambdas as the random source.
 * The first test follows one object from unregistered, through two refused attempts, to
 * registered, and then tries several credentials on it. The second checks the order of Admit's
 * steps and which refusals reach the recorder. In both, later steps depend on the state that
 * earlier ones left behind.
 */
#include "internal/plugin_host/plugin_registration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/plugin_host/message_limits.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::plugin_host {
namespace {

using Why = PluginRegistration::Refused::Why;

TEST(PluginRegistrationTest, RegistersOnceWithTheOneTimePasswordAndThenAdmitsItsSecretOnly) {
  int draws = 0;
  // The first draw fails: a start whose random source failed can still be registered later.
  PluginRegistration registration("otp-1", [&](std::span<unsigned char> out) {
    // Only the first draw fails, and the wrong password must not use it up: if it did, the next
    // Register would succeed and the kNoRandomSource check below would fail.
    if (draws++ == 0) return false;
    std::memset(out.data(), 7, out.size());
    return true;
  });
  auto before = registration.Authenticate(CallCredentials{true, "anything"});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().error_message(), "plugin not registered");

  auto wrong = registration.Register("otp-2", "demo");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().why, Why::kInvalidOTP);
  auto no_random = registration.Register("otp-1", "demo");
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error().why, Why::kNoRandomSource);
  EXPECT_TRUE(no_random.error().error);
  // The failed draw left registered_ false, so Authenticate refuses before it compares secrets.
  EXPECT_FALSE(registration.Authenticate(CallCredentials{true, ""}));

  auto secret = registration.Register("otp-1", "demo");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
  // The password is right and only the name differs, so the refusal comes from the earlier
  // registration; the last case below still expects "demo", which shows that the name wasn't
  // replaced.
  auto again = registration.Register("otp-1", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().why, Why::kAlreadyRegistered);

  // The wrong secret is the right one with a character added, 65 against 64, so a matching prefix
  // must not be enough.
  const struct {
    const char* name;
    CallCredentials credentials;
    std::string refusal;  // "" when admitted
  } cases[] = {
      {"no metadata", {false, std::nullopt}, "missing metadata"},
      {"no secret", {true, std::nullopt}, "missing 'x-plugin-secret' in metadata"},
      {"wrong secret", {true, *secret + "x"}, "invalid instance secret"},
      {"empty secret", {true, ""}, "invalid instance secret"},
      {"its secret", {true, *secret}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = registration.Authenticate(c.credentials);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().error_message();
      EXPECT_EQ(*got, "demo");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(got.error().error_message(), c.refusal);
    }
  }
}

// The caller is one without metadata, as a plugin that sends no credentials makes.
TEST(PluginRegistrationTest, AdmitChecksTheMessageCeilingFirstAndRecordsOnlyRefusedCredentials) {
  PluginRegistration registration("otp-1", [](std::span<unsigned char> out) {
    std::memset(out.data(), 7, out.size());
    return true;
  });
  const CallCredentials caller{false, std::nullopt};
  ::plugin::v1::PublishRequest small;
  small.set_exchange("demo.events");
  ::plugin::v1::PublishRequest oversized;
  // The payload alone is as long as the ceiling, so the field tags and lengths around it push the
  // encoded request over.
  oversized.mutable_message()->set_payload(std::string(kPluginMessageLimitBytes, 'x'));
  // Taking the text from InboundSizeRefusal keeps its wording out of this test; the dereference
  // relies on the request really being over the ceiling.
  const std::string too_large = InboundSizeRefusal(oversized.ByteSizeLong())->error_message();

  const struct {
    const char* name;
    bool registered;
    const ::plugin::v1::PublishRequest* request;
    grpc::StatusCode code;
    std::string message;
    bool recorded;
  } cases[] = {
      {"unregistered", false, &small, grpc::StatusCode::UNAUTHENTICATED, "plugin not registered",
       true},
      {"oversized before registration", false, &oversized, grpc::StatusCode::RESOURCE_EXHAUSTED,
       too_large, false},
      {"no metadata", true, &small, grpc::StatusCode::UNAUTHENTICATED, "missing metadata", true},
      {"oversized without metadata", true, &oversized, grpc::StatusCode::RESOURCE_EXHAUSTED,
       too_large, false},
  };
  // The cases share one registration, which can't be undone, so rows with `registered` false must
  // come before those with true. Moved to the end, "unregistered" would get "missing metadata"
  // instead.
  bool registered = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registered && !registered) {
      ASSERT_TRUE(registration.Register("otp-1", "demo"));
      registered = true;
    }
    // Fresh for each case, so the expected size of 1 or 0 counts this call's refusals alone.
    std::vector<grpc::Status> recorded;
    auto got = registration.Admit(
        caller, *c.request, [&](const grpc::Status& refusal) { recorded.push_back(refusal); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error_code(), c.code);
    EXPECT_EQ(got.error().error_message(), c.message);
    ASSERT_EQ(recorded.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      // The recorder must get the same refusal that the caller gets.
      EXPECT_EQ(recorded[0].error_message(), got.error().error_message());
    }
  }
  // A call that records nothing is refused all the same.
  EXPECT_FALSE(registration.Admit(caller, small));
}

}  // namespace
}  // namespace belmoric::plugin_host
