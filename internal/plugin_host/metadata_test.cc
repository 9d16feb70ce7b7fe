/*
 * Tests the metadata filter, the comparison of secrets and the random string generator, the last
 * with a fixed byte source as well as the real one.
 */
#include "internal/plugin_host/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/logger.h"
#include "internal/logging/test_support.h"
#include "internal/plugin_host/random_string.h"

namespace belmoric::plugin_host {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(SanitizeMetadataTest, DropsReservedKeysAndStampsThePluginsIdentity) {
  auto records = std::make_shared<logging::testing::RecordingHandler>();
  auto previous = logging::Default();
  // The filter reports to the process default logger, so a recording one takes its place until the
  // end of the test.
  logging::SetDefault(logging::Logger(records));

  EXPECT_THAT(sanitizeMetadata("demo.x1", "demo", nullptr),
              ElementsAre(Pair("__source", "demo.x1")));

  google::protobuf::Map<std::string, std::string> sent;
  sent["__source"] = "spoofed";
  sent["__"] = "bare prefix";
  // A single underscore does not match the reserved prefix, so this key stays.
  sent["_single"] = "kept";
  sent["k"] = "";
  auto clean = sanitizeMetadata("demo.x1", "demo", &sent);
  // ElementsAre checks the order as well, here the sorted order of the keys.
  EXPECT_THAT(clean,
              ElementsAre(Pair("__source", "demo.x1"), Pair("_single", "kept"), Pair("k", "")));
  EXPECT_EQ(sent.at("__source"), "spoofed");  // the input is left as it was
  // One record each for "__source" and "__"; the earlier call with null metadata added none.
  EXPECT_EQ(records->Records().size(), 2u);
  logging::SetDefault(previous);
}

TEST(SecretsEqualTest, EqualOnlyForEqualLengthAndBytes) {
  EXPECT_TRUE(SecretsEqual("abc", "abc"));
  EXPECT_FALSE(SecretsEqual("abc", "abd"));
  EXPECT_FALSE(SecretsEqual("abc", "abcd"));
  EXPECT_FALSE(SecretsEqual("abcd", "abc"));
  EXPECT_FALSE(SecretsEqual("", "a"));
}

TEST(GenerateRandomStringTest, MapsEachByteModulo62IntoTheAlphabet) {
  // The values sit on the edges of the alphabet's ranges: 0 and 25 give a and z, 26 and 51 A and
  // Z, 52 and 61 the digits 0 and 9. Then it wraps: 62 is a again, and 255 = 4 * 62 + 7 gives h.
  const std::vector<unsigned char> bytes = {0, 25, 26, 51, 52, 61, 62, 255};
  auto fixed = [&](std::span<unsigned char> out) {
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
  };
  auto text = generateRandomString(bytes.size(), fixed);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "azAZ09ah");

  // A source that fails must yield an error, not a string of unfilled bytes.
  auto failed = generateRandomString(8, [](std::span<unsigned char>) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "cryptographic random source failed");

  auto real = generateRandomString(64);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->size(), 64u);
  // Two draws of 64 characters are too unlikely to match for this to fail by chance.
  EXPECT_NE(*real, *generateRandomString(64));
}

}  // namespace
}  // namespace belmoric::plugin_host
