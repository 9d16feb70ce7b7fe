/*
 * Checks the float texts against recorded vectors and against fixed cases near the borders between
 * plain and exponent form. The vectors give each input as a bit pattern, so the tested double is
 * exact and no decimal parser is involved. Comparing texts also tells negative zero from zero,
 * which == on doubles would not.
 */
#include "internal/base/go_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "internal/base/go_reference_vectors.h"

namespace belmoric::base {
namespace {

// Reads the hex digits as an integer and reinterprets its bits: "3ff8000000000000" gives 1.5.
// std::stoull throws when the text does not start with a number.
double FromBits(const std::string& hex) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex, nullptr, 16)));
}

TEST(GoFloatTest, ReferenceVectors) {
  for (const auto& record : testing::ReadGoReferenceVectors("format_float.jsonl")) {
    const double value = FromBits(record["bits"].get<std::string>());
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(FormatFloatG(value), record["g"].get<std::string>());
    EXPECT_EQ(FormatFloatF(value), record["f"].get<std::string>());
    EXPECT_EQ(FormatFloatV(value), record["v"].get<std::string>());
  }
}

// Covers both signs of zero, and the smallest and largest finite magnitudes, whose exponents need
// three digits instead of the padded two.
TEST(GoFloatTest, ExponentForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0e+00"},
      {-0.0, "-0e+00"},
      {1e6, "1e+06"},
      {1.5e-7, "1.5e-07"},
      {123.456, "1.23456e+02"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatFloatE(c.value), c.text) << c.text;
}

// The 'g' form depends on the decimal exponent: 0.0001234 has -4 and stays plain, 0.00001234 has
// -5 and does not. 9007199254740993 is 2^53 + 1, which no double holds, so the literal is already
// 9007199254740992 before formatting.
TEST(GoFloatTest, EdgesBetweenForms) {
  const struct {
    double value;
    std::string g;
    std::string f;
  } cases[] = {
      {999999, "999999", "999999"},
      {999999.5, "999999.5", "999999.5"},
      {0.0001234, "0.0001234", "0.0001234"},
      {0.00001234, "1.234e-05", "0.00001234"},
      {-123456.789, "-123456.789", "-123456.789"},
      {9007199254740993.0, "9.007199254740992e+15", "9007199254740992"},
      {2.2250738585072014e-308, "2.2250738585072014e-308",
       "0." + std::string(307, '0') + "22250738585072014"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatG(c.value), c.g);
    EXPECT_EQ(FormatFloatF(c.value), c.f);
  }
}

TEST(GoFloatTest, AppendKeepsWhatIsThere) {
  std::string line = "x=";
  AppendFloatG(line, 2.5);
  line += " y=";
  AppendFloatF(line, 1e21);
  line += " z=";
  AppendFloatE(line, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(line, "x=2.5 y=1000000000000000000000 z=NaN");
}

}  // namespace
}  // namespace belmoric::base
