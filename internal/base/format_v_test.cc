/*
 * Checks FormatV against recorded reference texts and against cases written out by hand. The
 * reference documents pass through WithFloatNumbers first, so their numbers reach only the
 * floating-point branch of AppendFormatV. The typed cases cover the signed and unsigned integer
 * branches, and the last test covers the overloads that take text lists and maps.
 */
#include "internal/base/format_v.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "internal/base/go_reference_vectors.h"

namespace belmoric::base {
namespace {

// A document as Go decodes it into generic values, where every number is a float64.
nlohmann::json WithFloatNumbers(const nlohmann::json& value) {
  // True for signed, unsigned and floating-point numbers alike; an integer beyond 2^53 may be
  // rounded here.
  if (value.is_number()) return nlohmann::json(value.get<double>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value)
      out.push_back(WithFloatNumbers(element));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, element] : value.items())
      out[key] = WithFloatNumbers(element);
    return out;
  }
  // Strings, booleans and null hold no numbers and pass through unchanged.
  return value;
}

TEST(FormatVTest, ReferenceVectors) {
  for (const auto& record : testing::ReadGoReferenceVectors("format_v.jsonl")) {
    const auto decoded = WithFloatNumbers(nlohmann::json::parse(record["json"].get<std::string>()));
    EXPECT_EQ(FormatV(decoded), record["v"].get<std::string>()) << record.dump();
  }
}

// Values built in C++ keep their integer types, so both extremes print exactly; as a double,
// 2^64-1 would round to 2^64. The object case pins byte order: B (0x42) sorts before a (0x61).
TEST(FormatVTest, TypedNumbersAndNesting) {
  const struct {
    nlohmann::json value;
    const char* text;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1e21, "1e+21"},
      {-0.0, "-0"},
      {nlohmann::json::array({nlohmann::json::array(), nlohmann::json::object()}), "[[] map[]]"},
      {nlohmann::json::object({{"b", false}, {"B", 1}, {"a", nullptr}}),
       "map[B:1 a:<nil> b:false]"},
      {nlohmann::json::array({"two words", ""}), "[two words ]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatV(c.value), c.text) << c.text;
}

TEST(FormatVTest, ListsAndMapsOfText) {
  EXPECT_EQ(FormatV(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatV(std::vector<std::string>{"database", "api-gateway"}), "[database api-gateway]");
  EXPECT_EQ(FormatV(std::map<std::string, std::string>{}), "map[]");
  // The key z is given first but printed last, because the map sorts its keys.
  EXPECT_EQ(FormatV(std::map<std::string, std::string>{{"z", "1"}, {"a", "x y"}}),
            "map[a:x y z:1]");
}

}  // namespace
}  // namespace belmoric::base
