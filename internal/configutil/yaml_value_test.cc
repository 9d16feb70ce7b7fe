/*
 * Checks both directions of the YAML conversion against tables of values and texts. Decoding is
 * tested for the type that a scalar's spelling gives and for documents it must refuse. Encoding is
 * tested for its exact output, then by round trips in which a value passes through EncodeYAML and
 * DecodeYAML and must come back equal and of the same type.
 */
#include "internal/configutil/yaml_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace belmoric::configutil {
namespace {

using nlohmann::json;

TEST(DecodeYAMLTest, ScalarsTakeTheTypeTheyReadAs) {
  struct Case {
    std::string text;
    json want;
  };
  // Both 0o17 and 017 are octal and give 15, while 0x has no digits after its prefix and stays
  // text. A lone dash is a sequence with one null entry.
  const Case cases[] = {
      {"30", 30},
      {"-7", -7},
      {"0x1F", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"18446744073709551615", json(18446744073709551615ull)},
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"-.inf", -INFINITY},
      {"true", true},
      {"False", false},
      {"yes", "yes"},
      {"~", nullptr},
      {"null", nullptr},
      {"", nullptr},
      {"'30'", "30"},
      {"\"true\"", "true"},
      {"!!str 12", "12"},
      {"hello world", "hello world"},
      {"1.2.3", "1.2.3"},
      {"-x", "-x"},
      {"-", json::array({nullptr})},
      {"0x", "0x"},
      {"- a\n- 2\n", json::array({"a", 2})},
      {"a: 1\nb:\n  c: [x, y]\n", json{{"a", 1}, {"b", {{"c", {"x", "y"}}}}}},
      {"[]", json::array()},
      {"{}", json::object()},
  };
  for (const auto& c : cases) {
    auto value = DecodeYAML(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().Message();
    EXPECT_EQ(*value, c.want) << c.text;
    // As json, 30 and 30.0 compare equal, so equality alone would miss an integer decoded as a
    // float.
    EXPECT_EQ(value->type(), c.want.type()) << c.text;
  }
  // NaN never equals itself, so it cannot sit in the table.
  auto nan = DecodeYAML(".nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->get<double>()));
}

TEST(DecodeYAMLTest, RefusesBadDocuments) {
  EXPECT_THAT(DecodeYAML("a: 1\na: 2\n").error().Message(),
              ::testing::HasSubstr("mapping key \"a\" already defined"));
  EXPECT_THAT(DecodeYAML("? [a]\n: 1\n").error().Message(),
              ::testing::HasSubstr("mapping keys must be scalars"));
  EXPECT_FALSE(DecodeYAML("a: [1, 2"));

  // Nine levels of ten aliases each stand for a billion nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Levels count upwards because an alias may only name an earlier anchor. Level 1 gives a1: &a1
  // [*a0, *a0, ...], so each level multiplies the expansion by ten while adding one short line of
  // text.
  for (int level = 1; level <= 9; ++level) {
    std::string prev = "*a" + std::to_string(level - 1);
    bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i)
      bomb += (i ? ", " : "") + prev;
    bomb += "]\n";
  }
  auto refused = DecodeYAML(bomb);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("excessive aliasing"));

  // A long document is refused by its size before the parser sees it.
  std::string list = "[";
  // Growing from one byte in steps of two, the loop stops at 1048577, and the closing 1] makes
  // 1048579. The list stays well formed, so a syntax error cannot explain the refusal.
  while (list.size() <= (size_t{1} << 20))
    list += "1,";
  list += "1]";
  auto too_long = DecodeYAML(list);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), fmt::format("yaml: document of {} bytes exceeds the limit "
                                                    "of 1048576 bytes",
                                                    list.size()));
}

TEST(EncodeYAMLTest, WritesDocumentsThatReadBackAsTheSameValue) {
  struct Case {
    json value;
    std::string want;
  };
  // The number 30 and the string "30" differ in the output only by their quotes. The last case
  // lists b first, yet a is written first, since nlohmann::json sorts object keys.
  const Case cases[] = {
      {30, "30\n"},
      {"30", "\"30\"\n"},
      {"hello", "hello\n"},
      {"", "\"\"\n"},
      {"true", "\"true\"\n"},
      {"yes", "\"yes\"\n"},
      {"null", "\"null\"\n"},
      {nullptr, "null\n"},
      {false, "false\n"},
      {1.5, "1.5\n"},
      {1e21, "1e+21\n"},
      {json::array({"a", "b"}), "- a\n- b\n"},
      {json::array(), "[]\n"},
      {json::object(), "{}\n"},
      {json{{"b", "x"}, {"a", 1}}, "a: 1\nb: x\n"},
  };
  for (const auto& c : cases) {
    auto text = EncodeYAML(c.value);
    ASSERT_TRUE(text) << c.value.dump();
    EXPECT_EQ(*text, c.want) << c.value.dump();
  }

  // These values contain YAML indicators, edge spaces or line breaks, or resemble another type, as
  // 0x10 does. No exact text is expected; only what comes back counts.
  const json round_trips[] = {
      " lead",
      "trail ",
      "a: b",
      "- x",
      "#c",
      "line\nnext",
      "ends\n",
      "tab\there",
      "quote \"x\"",
      "é ü",
      "0x10",
      "1e3",
      "~",
      ".inf",
      "{a}",
      "[1]",
      "*ref",
      "&anchor",
      "!tag",
      "%dir",
      "@at",
      "`tick",
      "'single'",
      "a #b",
      "2001-12-14",
      -0.0,
      1e-7,
      12345678901,
      json::array({json::object(), json::array()}),
      json{{"k:ey", {{"nested", json::array({1, "2", nullptr})}}}, {"", "empty key"}},
  };
  for (const json& value : round_trips) {
    auto text = EncodeYAML(value);
    ASSERT_TRUE(text) << value.dump();
    auto back = DecodeYAML(*text);
    ASSERT_TRUE(back) << value.dump() << " as " << *text << ": " << back.error().Message();
    EXPECT_EQ(*back, value) << "written as " << *text;
    // Catches -0.0 coming back as the integer 0, which would compare equal.
    EXPECT_EQ(back->type(), value.type()) << "written as " << *text;
  }
}

}  // namespace
}  // namespace belmoric::configutil
