/*
 * Checks the document hash against recorded vectors and fixed digests, and then by comparing
 * documents that must or must not hash alike. The fixed digests were taken with other tools, so a
 * change of the canonical form shows up here even if it is consistent in itself. The last test
 * pins how deep a document may nest.
 */
#include "plugin-sdk/sdk/configsync/compute_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/go_reference_vectors.h"

namespace belmoric::configsync {
namespace {

constexpr std::string_view kNotJson = "config document is not valid JSON: ";

TEST(ComputeHashTest, ReferenceVectors) {
  for (const auto& record : base::testing::ReadGoReferenceVectors("canonical_json.jsonl")) {
    // Inputs are kept as base64, so a record can hold malformed text without harm to the JSON line
    // around it.
    const std::string input = base::testing::DecodeBase64(record["input_b64"].get<std::string>());
    SCOPED_TRACE(record.dump());
    auto hash = ComputeHash(input);
    // A record without an "error" member is one that must hash; only then is its "sha256" read.
    if (record.value("error", false)) {
      ASSERT_FALSE(hash.has_value()) << *hash;
      EXPECT_TRUE(hash.error().Message().starts_with(kNotJson)) << hash.error().Message();
      continue;
    }
    ASSERT_TRUE(hash.has_value()) << hash.error().Message();
    EXPECT_EQ(*hash, record["sha256"].get<std::string>());
  }
}

// Digests of the canonical texts, taken with sha256sum.
TEST(ComputeHashTest, DigestOfTheCanonicalText) {
  const struct {
    std::string_view document;
    std::string_view digest;
  } cases[] = {
      // {"a":[true,null],"b":1}
      {R"( { "b" : 1.0 , "a" : [ true , null ] } )",
       "51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d"},
      // 0.000001
      {"0.000001", "159fb29a827ad04b260aa6c8ab6d8637f8f2b38af5c4f3cb49d6a21205e040f8"},
      // 100000000000000000000
      {"1e20", "c344e9487bfbd5c4e03c9fb90d62a5dde5e00b54d55c46e9f4a803aea162b80c"},
      // 1e-7
      {"0.0000001", "5b33e02f2c5103a05d32f6ba9cb058294452bfbf393967f68bb30c1bdcbbab22"},
      // 1e+21
      {"1e21", "241c4643fa70b1dcde1205b71be4e3bebb17e9f880c8e1a33d0ead6c27271d3c"},
  };
  for (const auto& c : cases) {
    auto hash = ComputeHash(c.document);
    ASSERT_TRUE(hash.has_value()) << c.document << ": " << hash.error().Message();
    EXPECT_EQ(*hash, c.digest) << c.document;
  }
}

TEST(ComputeHashTest, SpellingDoesNotMatterButTheLastRepeatedKeyDoes) {
  auto base = ComputeHash(R"({"x":1,"y":[1,2]})");
  ASSERT_TRUE(base.has_value());
  // 10e-1 is 1 and 2e0 is 2; in the second document the later x of 1 replaces the earlier 0.
  for (std::string_view same :
       {"{\n  \"y\": [1.0, 2e0],\n  \"x\": 10e-1\n}", R"({"x":0,"y":[1,2],"x":1})"}) {
    EXPECT_EQ(ComputeHash(same).value_or(""), *base) << same;
  }
  // The fallback is the very hash that must not come out, so a document that fails to hash fails
  // the test too.
  EXPECT_NE(ComputeHash(R"({"x":1,"y":[1,2],"x":2})").value_or(*base), *base);
}

// A depth of 2 gives "[[]]"; the innermost array is empty.
std::string NestedArrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ComputeHashTest, NestingIsBoundedAtTenThousandLevels) {
  auto deepest = ComputeHash(NestedArrays(10'000));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().Message();
  // Already canonical; digest taken with Python's hashlib.
  EXPECT_EQ(*deepest, "88b516df742a232dad9132d8e5173704287f890c30624fd29fb22abfe7b58e37");

  // One level more is refused with the message for invalid JSON, so the bound takes effect in
  // decoding and not in encoding.
  auto too_deep = ComputeHash(NestedArrays(10'001));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(too_deep.error().Message().starts_with(kNotJson)) << too_deep.error().Message();
}

}  // namespace
}  // namespace belmoric::configsync
