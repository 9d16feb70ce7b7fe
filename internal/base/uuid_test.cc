/*
 * Checks that a generated UUID and an upper-case one are accepted, and that other forms are
 * refused with the exact message.
 */
#include "internal/base/uuid.h"

#include <gtest/gtest.h>

namespace belmoric::base {
namespace {

TEST(UUIDTest, OnlyTheHyphenatedTextFormIsAUUID) {
  EXPECT_TRUE(CheckUUID(NewRandomUUID()).has_value());
  EXPECT_TRUE(CheckUUID("8F14E45F-CEEA-467A-9575-6B1CBA30B8F2").has_value());
  // The first three rows fail on length. The last three have 36 characters and fail on a g, an
  // underscore and a hyphen one place early.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"", "invalid UUID length: 0"},
      {"8f14e45fceea467a95756b1cba30b8f2", "invalid UUID length: 32"},
      {"{8f14e45f-ceea-467a-9575-6b1cba30b8f2}", "invalid UUID length: 38"},
      {"8f14e45f-ceea-467a-9575-6b1cba30b8fg", "invalid UUID format"},
      {"8f14e45f-ceea-467a-9575_6b1cba30b8f2", "invalid UUID format"},
      {"8f14e45-fceea-467a-9575-6b1cba30b8f2", "invalid UUID format"},
  };
  for (const auto& [text, message] : refused) {
    auto checked = CheckUUID(text);
    ASSERT_FALSE(checked.has_value()) << text;
    EXPECT_EQ(checked.error().Message(), message) << text;
  }
}

}  // namespace
}  // namespace belmoric::base
