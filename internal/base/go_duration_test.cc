/*
 * Checks that durations format and parse as recorded reference vectors say, that the two
 * directions undo each other, and that edge cases and error texts hold. Two tests read one JSON
 * record per case through ReadGoReferenceVectors, and the others mostly loop over local tables.
 * Each parse is asserted to have succeeded or failed before its value or its error is read, so a
 * wrong outcome ends the test there. The tests share no state and can run in any order.
 */
#include "internal/base/go_duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/base/go_reference_vectors.h"

namespace belmoric::base {
namespace {

using std::chrono::nanoseconds;

TEST(GoDurationTest, StringReferenceVectors) {
  for (const auto& record : testing::ReadGoReferenceVectors("duration_string.jsonl")) {
    // Read as a signed 64-bit integer so that large counts arrive exactly; a double would lose
    // nanoseconds above 2^53.
    const nanoseconds duration(record["ns"].get<std::int64_t>());
    EXPECT_EQ(DurationString(duration), record["string"].get<std::string>()) << record.dump();
  }
}

TEST(GoDurationTest, ParseReferenceVectors) {
  for (const auto& record : testing::ReadGoReferenceVectors("parse_duration.jsonl")) {
    auto parsed = ParseGoDuration(record["input"].get<std::string>());
    // Adds the whole record to the message of each check below, since the checks by themselves do
    // not show the input.
    SCOPED_TRACE(record.dump());
    // A record without an "error" field must parse. Only that branch reads "ns", so error records
    // need not carry one.
    if (record.value("error", false)) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
      EXPECT_EQ(parsed->count(), record["ns"].get<std::int64_t>());
    }
  }
}

// Formats each sample and parses the text again, expecting the same count. The samples keep digits
// down to the last nanosecond or sit just below a minute or an hour: -86'400'000'000'001 has to
// pass through "-24h0m0.000000001s". The minimum is the hard case, because its magnitude does not
// fit a signed 64-bit integer.
TEST(GoDurationTest, EveryTextReadsBack) {
  const std::int64_t samples[] = {1,
                                  999,
                                  1'001,
                                  123'456'789,
                                  59'999'999'999,
                                  3'599'999'999'999,
                                  -86'400'000'000'001,
                                  std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t ns : samples) {
    const std::string text = DurationString(nanoseconds(ns));
    auto parsed = ParseGoDuration(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->count(), ns) << text;
  }
}

// The unit errors quote the unit first and then the whole input, and bytes outside ASCII appear
// escaped even when they form a printable character, as the lone micro sign shows. In
// "2562047h48m" each part fits alone, but the sum passes the maximum of about 2562047h47m16.85s,
// so the overflow must also be caught when parts are added.
TEST(GoDurationTest, ParseErrorTexts) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"abc", R"(time: invalid duration "abc")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"", R"(time: unknown unit "\"" in duration "1\"")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseGoDuration(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
}

// The parts add up before the sign applies: "1.5m30s" is 90 s plus 30 s, or 120'000'000'000 ns.
// The first case is valid only because of its sign, as the same magnitude without it is one too
// large.
TEST(GoDurationTest, ParseFractionsAndSigns) {
  const struct {
    const char* input;
    std::int64_t ns;
  } cases[] = {
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"-1.5h", -5'400'000'000'000},
      {"1.5m30s", 120'000'000'000},
      {"0.5us", 500},
      {"1.000000000000000000000000001s", 1'000'000'000},  // digits past 63 bits are dropped
      {"+0", 0},
      {"0h", 0},
  };
  for (const auto& c : cases) {
    auto parsed = ParseGoDuration(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->count(), c.ns) << c.input;
  }
}

// Whole units take a shorter way than values with a fraction; both must give the same text, at
// each unit and at the edges where a fraction of one unit appears or vanishes.
TEST(GoDurationTest, WholeUnitsAndTheirNeighbours) {
  // Neighbours such as 7'000 and 7'001 differ by one nanosecond, which is enough to bring in a
  // fraction. Zero minutes and seconds stay once hours are present, so two hours print as
  // "2h0m0s", and ten more nanoseconds give 0.00000001 s with the last zero dropped.
  const struct {
    std::int64_t ns;
    std::string_view text;
  } cases[] = {
      {7'000, "7µs"},
      {7'001, "7.001µs"},
      {10'000, "10µs"},
      {2'000'000, "2ms"},
      {2'000'001, "2.000001ms"},
      {2'010'000, "2.01ms"},
      {120'000'000, "120ms"},
      {30'000'000'000, "30s"},
      {30'000'000'001, "30.000000001s"},
      {30'100'000'000, "30.1s"},
      {59'000'000'000, "59s"},
      {61'000'000'000, "1m1s"},
      {61'500'000'000, "1m1.5s"},
      {7'200'000'000'000, "2h0m0s"},
      {7'200'000'000'010, "2h0m0.00000001s"},
      {-30'000'000'000, "-30s"},
      {-2'000'000, "-2ms"},
      {-7'000, "-7µs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(std::chrono::nanoseconds(c.ns)), c.text) << c.ns;
  }
}

TEST(GoDurationTest, AppendKeepsWhatIsThere) {
  std::string line = "elapsed=";
  // Milliseconds convert implicitly to nanoseconds without loss: 1500 ms becomes 1'500'000'000 ns.
  AppendDurationString(line, std::chrono::milliseconds(1500));
  EXPECT_EQ(line, "elapsed=1.5s");
}

}  // namespace
}  // namespace belmoric::base
