/*
 * Checks the number and boolean parsers, first by running recorded inputs through all of them and
 * then with tables of accepted values, rejected inputs, error texts and causes. The vectors
 * compare floats by their bits, which covers NaN and the sign of zero. The table of float values
 * uses ==, so the sign of an underflowed zero gets a check of its own. The tests share no state.
 */
#include "internal/base/go_parse.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "internal/base/go_float.h"
#include "internal/base/go_reference_vectors.h"

namespace belmoric::base {
namespace {

// Every parser against every input of the vector file: a field that is absent means that parser
// must fail on the input.
TEST(GoParseTest, ReferenceVectors) {
  for (const auto& record : testing::ReadGoReferenceVectors("parse_number.jsonl")) {
    const std::string input = record["input"].get<std::string>();
    SCOPED_TRACE(record.dump());

    auto parsed_int = GoParseInt(input);
    // A mismatch ends the whole test, remaining records included, because the comparison below
    // needs both a parsed value and a recorded field.
    ASSERT_EQ(parsed_int.has_value(), record.contains("int"));
    if (parsed_int) {
      // This field holds the integer as text, unlike "atoi" and "sscanf_d", so the parsed value is
      // turned into text for the comparison.
      EXPECT_EQ(std::to_string(*parsed_int), record["int"].get<std::string>());
    }

    auto atoi = GoAtoi(input);
    ASSERT_EQ(atoi.has_value(), record.contains("atoi"));
    if (atoi) {
      EXPECT_EQ(*atoi, record["atoi"].get<std::int64_t>());
    }

    auto parsed_float = GoParseFloat(input);
    ASSERT_EQ(parsed_float.has_value(), record.contains("float_bits"));
    if (parsed_float) {
      // With ==, a NaN would differ from itself and -0.0 would equal 0.0. Comparing bits avoids
      // both and also fixes the exact NaN pattern.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*parsed_float),
                std::stoull(record["float_bits"].get<std::string>(), nullptr, 16));
      // Formats the parsed value again, so a record checks the parser and the shortest 'g' text
      // together.
      EXPECT_EQ(FormatFloatG(*parsed_float), record["float_g"].get<std::string>());
    }

    auto parsed_bool = GoParseBool(input);
    ASSERT_EQ(parsed_bool.has_value(), record.contains("bool"));
    if (parsed_bool) {
      EXPECT_EQ(*parsed_bool, record["bool"].get<bool>());
    }

    // This scan ignores what follows the digits, so an input such as "12abc" yields a value here
    // although the integer parsers above reject it.
    auto scanned = SscanfD(input);
    ASSERT_EQ(scanned.has_value(), record.contains("sscanf_d"));
    if (scanned) {
      EXPECT_EQ(*scanned, record["sscanf_d"].get<std::int64_t>());
    }
  }
}

TEST(GoParseTest, ErrorTextsAndCauses) {
  const struct {
    Result<std::int64_t> result;
    const char* text;
    // A reference is enough, as the causes are namespace-scope constants that outlive the table.
    const Error& cause;
  } int_cases[] = {
      {GoParseInt("x"), R"(strconv.ParseInt: parsing "x": invalid syntax)", ErrSyntax},
      {GoParseInt(""), R"(strconv.ParseInt: parsing "": invalid syntax)", ErrSyntax},
      {GoParseInt(" 1"), R"(strconv.ParseInt: parsing " 1": invalid syntax)", ErrSyntax},
      {GoParseInt("1_0"), R"(strconv.ParseInt: parsing "1_0": invalid syntax)", ErrSyntax},
      {GoParseInt("9223372036854775808"),
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)", ErrRange},
      {GoParseInt("-9223372036854775809"),
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)", ErrRange},
      // The first fault in reading order decides: a magnitude that no longer fits 64 bits
      // before the stray letter, and one that still fits them.
      {GoParseInt("99999999999999999999x"),
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)", ErrRange},
      {GoParseInt("9223372036854775808x"),
       R"(strconv.ParseInt: parsing "9223372036854775808x": invalid syntax)", ErrSyntax},
      {GoAtoi("12a"), R"(strconv.Atoi: parsing "12a": invalid syntax)", ErrSyntax},
      {GoParseInt("\x01"), R"(strconv.ParseInt: parsing "\x01": invalid syntax)", ErrSyntax},
      {SscanfD("99999999999999999999"),
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)", ErrRange},
  };
  // The parsers already ran while the table was built; the loop only inspects the stored results.
  for (const auto& c : int_cases) {
    ASSERT_FALSE(c.result.has_value()) << c.text;
    EXPECT_EQ(c.result.error().Message(), c.text);
    // The text check alone would pass for an error that merely spells out the cause, so this
    // verifies that the cause is really wrapped.
    EXPECT_TRUE(Is(c.result.error(), c.cause)) << c.text;
  }

  // A negative overflow is also a range error, and the quoted input keeps the sign that the scan
  // strips before conversion.
  auto overflow = GoParseFloat("-1e400");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().Message(),
            R"(strconv.ParseFloat: parsing "-1e400": value out of range)");
  EXPECT_TRUE(Is(overflow.error(), ErrRange));

  auto word = GoParseBool("yes");
  ASSERT_FALSE(word.has_value());
  EXPECT_EQ(word.error().Message(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
  EXPECT_TRUE(Is(word.error(), ErrSyntax));
}

// The negative side reaches one further than the positive side. Leading zeros leave the magnitude
// at 0, so a long text does not overflow by its length alone. 18446744073709551616 is 2^64: its
// last digit wraps the sum to 0, which must be caught and not returned.
TEST(GoParseTest, IntegerLimits) {
  EXPECT_EQ(GoParseInt("-0").value(), 0);
  EXPECT_EQ(GoParseInt("+9223372036854775807").value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(GoAtoi("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(GoParseInt("00000000000000000000000042").value(), 42);
  EXPECT_FALSE(GoParseInt("18446744073709551616").has_value());
  EXPECT_FALSE(GoParseInt("+-1").has_value());
  EXPECT_FALSE(GoAtoi("١").has_value());  // only ASCII digits count
}

// In the hexadecimal cases the exponent is a power of two: "0X1.8P1" is 1.5 times 2, and "0x.8p1"
// is 0.5 times 2. A zero mantissa must stay zero however large its exponent, and "4.9e-324" rounds
// to the smallest positive double, the one also written 5e-324.
TEST(GoParseTest, FloatSyntax) {
  const struct {
    const char* input;
    double value;
  } accepted[] = {
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"0x.8p1", 1},
      {"-0x1p4", -16},
      {"0x_1p4", 16},
      {"0x1_0p0", 16},
      {"1_000.000_1", 1000.0001},
      {"1e1_0", 1e10},
      {"1E+3", 1000},
      {"-.5e-1", -0.05},
      {"+Infinity", std::numeric_limits<double>::infinity()},
      {"-inF", -std::numeric_limits<double>::infinity()},
      {"0e99999999999999999999", 0},
      {"4.9e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.000000000000000000000000000000000000000000001e-300", 0.0},
      {"123456789012345678901234567890e-10", 12345678901234567890.1234567890},
  };
  for (const auto& c : accepted) {
    auto parsed = GoParseFloat(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(*parsed, c.value) << c.input;
  }
  // Negative zero equals zero under ==, so the table above could not show that an underflow keeps
  // its sign.
  EXPECT_TRUE(std::signbit(GoParseFloat("-1e-400").value()));

  // The last two are well formed and fail for their range, since the largest finite double lies
  // just below 2^1024. The others break the syntax, for example by a misplaced underscore, a
  // signed NaN or a hexadecimal number without its exponent.
  const char* rejected[] = {
      "",        "+",    ".",      "e5",    "1e",        "1e+",      "1e_5", "1_",   "1__0",
      "_1",      "1._5", "1_.5",   "0x",    "0x1",       "0x1.8",    "0x1p", "0xp1", "1.2.3",
      "+nan",    "-NaN", "nan(1)", "infin", "infinityy", "in",       " 1",   "1 ",   "1e3x",
      "0x1p1.5", "1ee3", "0b101",  "--1",   "1e400",     "0x1p1024",
  };
  for (const char* input : rejected)
    EXPECT_FALSE(GoParseFloat(input).has_value()) << input;
}

// Accepted inputs may have text after the number, because the scan stops at the first character
// that is not a digit.
TEST(GoParseTest, ScanOfLeadingInteger) {
  const struct {
    const char* input;
    std::int64_t value;
  } accepted[] = {
      {"\t 42 rest", 42}, {"\xc2\xa0-3", -3},  // U+00A0 counts as a space
      {"\r7", 7},                              // a carriage return alone is a space
      {"12abc", 12},      {"+0009", 9},
  };
  for (const auto& c : accepted)
    EXPECT_EQ(SscanfD(c.input).value(), c.value) << c.input;

  // What comes after a sign picks the error: "-" runs out of text, "- 1" meets a space. In "
  // \r\n1" the carriage return belongs to the line break, so the result is the newline error and
  // not a skipped space.
  const struct {
    const char* input;
    const char* error;
  } rejected[] = {
      {"", "EOF"},
      {"   ", "EOF"},
      {"-", "EOF"},
      {"x1", "expected integer"},
      {"- 1", "expected integer"},
      {"\n1", "unexpected newline"},
      {" \r\n1", "unexpected newline"},
  };
  for (const auto& c : rejected) {
    auto scanned = SscanfD(c.input);
    ASSERT_FALSE(scanned.has_value()) << c.input;
    EXPECT_EQ(scanned.error().Message(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace belmoric::base
