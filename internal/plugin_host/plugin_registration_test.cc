#include "internal/plugin_host/plugin_registration.h"

#include <gtest/gtest.h>

#include <cstring>

namespace belmoric::plugin_host {
namespace {

using Why = PluginRegistration::Refused::Why;

TEST(PluginRegistrationTest, RegistersOnceWithTheOneTimePasswordAndThenAdmitsItsSecretOnly) {
  int draws = 0;
  // The first draw fails: a start whose random source failed can still be registered later.
  PluginRegistration registration("otp-1", [&](std::span<unsigned char> out) {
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
  EXPECT_FALSE(registration.Authenticate(CallCredentials{true, ""}));

  auto secret = registration.Register("otp-1", "demo");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
  auto again = registration.Register("otp-1", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().why, Why::kAlreadyRegistered);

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

}  // namespace
}  // namespace belmoric::plugin_host
