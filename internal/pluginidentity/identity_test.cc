/*
 * Checks that identities are joined, split and matched to a plugin, and that malformed input is
 * refused with the right error. Format must fail with the bare error, while Parse must wrap it and
 * quote the input, so the two refusal tests compare messages differently.
 */
#include "internal/pluginidentity/identity.h"

#include <gtest/gtest.h>

namespace belmoric::pluginidentity {
namespace {

TEST(PluginIdentity, FormatJoinsTwoSegments) {
  auto identity = Format("database", "aZ09xy7Q");
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, "database.aZ09xy7Q");
  EXPECT_EQ(*Format("api-gateway", "a_b-C"), "api-gateway.a_b-C");
}

TEST(PluginIdentity, FormatRefusesNonSegmentsWithTheBareError) {
  // The last row gives its length, 3, because a plain literal would end at the NUL and pass as the
  // valid segment "a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "abc12345"},    {"database", ""},      {"data.base", "abc12345"},
      {"database", "a.b"}, {"data:base", "abc"},  {"database", "a:b"},
      {"datäbase", "abc"}, {"database", "ab cd"}, {"database", std::string("a\0b", 3)},
  };
  for (const auto& [name, instance] : cases) {
    auto identity = Format(name, instance);
    ASSERT_FALSE(identity) << name << " / " << instance;
    EXPECT_TRUE(identity.error().SameAs(ErrInvalidPluginInstanceIdentity));
    EXPECT_EQ(identity.error().Message(), "invalid plugin instance identity");
  }
}

TEST(PluginIdentity, ParseSplitsAtTheOneDot) {
  auto parsed = Parse("api-gateway.Q1w2E3r4");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->plugin_name, "api-gateway");
  EXPECT_EQ(parsed->instance, "Q1w2E3r4");
}

TEST(PluginIdentity, ParseRefusesMalformedIdentitiesQuotingThem) {
  struct Case {
    std::string identity;
    std::string message;
  };
  // "a.b.c" splits at its first dot and fails on "b.c"; "database" has no dot to split at. In the
  // last row the raw string expects a backslash and an "n" where the identity has a real newline.
  const Case cases[] = {
      {"a.b.c", R"(invalid plugin instance identity: "a.b.c")"},
      {"database", R"(invalid plugin instance identity: "database")"},
      {".abc", R"(invalid plugin instance identity: ".abc")"},
      {"abc.", R"(invalid plugin instance identity: "abc.")"},
      {"", R"(invalid plugin instance identity: "")"},
      {"datäbase.x1", R"(invalid plugin instance identity: "datäbase.x1")"},
      {"db.\"x\n", R"(invalid plugin instance identity: "db.\"x\n")"},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.identity);
    ASSERT_FALSE(parsed) << c.identity;
    EXPECT_EQ(parsed.error().Message(), c.message);
    // The message now differs from the bare error's, so the match has to come through the
    // wrapping.
    EXPECT_TRUE(base::Is(parsed.error(), ErrInvalidPluginInstanceIdentity));
  }
}

// The name is compared whole and by case, which refuses "Actions" and "action"; the last three
// identities already fail in Parse.
TEST(PluginIdentity, BelongsTo) {
  EXPECT_TRUE(BelongsTo("actions.k3J9aa01", "actions"));
  EXPECT_FALSE(BelongsTo("actions.k3J9aa01", "Actions"));
  EXPECT_FALSE(BelongsTo("actions.k3J9aa01", "action"));
  EXPECT_FALSE(BelongsTo("actions.k3.J9", "actions"));
  EXPECT_FALSE(BelongsTo("actions", "actions"));
  EXPECT_FALSE(BelongsTo("actions.", "actions"));
}

}  // namespace
}  // namespace belmoric::pluginidentity
