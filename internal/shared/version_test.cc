/*
 * Checks version parsing, comparison and name recognition against tables of literal cases, then
 * checks the sort order on names picked for ties, different lengths and segments beyond 64 bits.
 * Results and parse messages are compared exactly. CompareVersions and NewerVersionName are
 * expected to differ on oversized segments and on ties, so expectations cannot be carried over
 * from one to the other.
 */
#include "internal/shared/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace belmoric::shared {
namespace {

TEST(Version, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // 1.2 against 1.10 separates the two orders: 2 is below 10 as a number, but "2" follows "1" as a
  // byte. The oversized segment shows the reverse, sorting before 1.9 only because "1" precedes
  // "9".
  const Case cases[] = {
      {"1.2", "1.10", -1},
      {"1.2", "1.2.0", -1},
      {"1.2.0", "1.2", 1},
      {"1.02", "1.2", 0},
      {"2", "10", -1},
      {"abc", "1.0", 1},  // letters do not parse: byte order
      {"", "1", -1},
      {"-1.0", "0.0", -1},
      {"+1.2", "1.2", 0},
      {"1.100000000000000000000", "1.9", -1},  // segment beyond 64 bits: byte order
      {"3.0.1", "3.0.1", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Version, NewVersion) {
  auto plus = NewVersion("+1.2");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->segments, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(NewVersion("007")->segments, (std::vector<int64_t>{7}));
  // The last segment is the largest value an int64_t holds; the failure table below uses the next
  // one up.
  EXPECT_EQ(NewVersion("-3.9223372036854775807")->segments,
            (std::vector<int64_t>{-3, 9223372036854775807}));

  const std::pair<const char*, const char*> failures[] = {
      {"", "version string cannot be empty"},
      {"1..2", "invalid version segment '' in version '1..2'"},
      {"1.2.", "invalid version segment '' in version '1.2.'"},
      {"1.x", "invalid version segment 'x' in version '1.x'"},
      {"1. 2", "invalid version segment ' 2' in version '1. 2'"},
      {"9223372036854775808",
       "invalid version segment '9223372036854775808' in version "
       "'9223372036854775808'"},
  };
  for (const auto& [text, message] : failures) {
    auto version = NewVersion(text);
    ASSERT_FALSE(version) << text;
    EXPECT_EQ(version.error().Message(), message);
  }
}

TEST(Version, IsParseableVersion) {
  // Only digits matter here, so the oversized last segment passes although NewVersion would refuse
  // one of that size.
  for (const char* name : {"1.0", "2.10.3", "0.0", "01.002", "1.99999999999999999999999"}) {
    EXPECT_TRUE(isParseableVersion(name)) << name;
  }
  // Some of these do parse as versions: NewVersion accepts "+1.2", but neither it nor the single
  // segment "7" may name a version directory.
  for (const char* name : {"7", "", "1.a", "1..2", "1.2.", ".1", "+1.2", "1.-2", " 1.2", "1.2 "}) {
    EXPECT_FALSE(isParseableVersion(name)) << name;
  }
}

TEST(Version, NewestFirstOrderIsAStrictWeakOrder) {
  // Two pairs are numerically equal, 1.2 with 1.02 and 0.01 with 0.1.
  std::vector<std::string> names = {"1.2",  "1.10",  "1.02", "99999999999999999999.0",
                                    "9.0",  "1.2.0", "10.0", "18446744073709551616.1",
                                    "0.01", "0.1"};
  // Irreflexive, asymmetric and transitive over every triple; equal versions tie in byte order.
  for (const auto& a : names) {
    EXPECT_FALSE(NewerVersionName(a, a)) << a;
    for (const auto& b : names) {
      if (NewerVersionName(a, b)) {
        EXPECT_FALSE(NewerVersionName(b, a)) << a << " " << b;
      }
      for (const auto& c : names) {
        if (NewerVersionName(a, b) && NewerVersionName(b, c)) {
          EXPECT_TRUE(NewerVersionName(a, c)) << a << " " << b << " " << c;
        }
      }
    }
  }
  // The fixed seed makes runs repeatable. All names differ, so the sorted result does not depend
  // on the shuffle.
  std::mt19937 rng(1);
  std::shuffle(names.begin(), names.end(), rng);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return NewerVersionName(a, b); });
  const std::vector<std::string> want = {"99999999999999999999.0",
                                         "18446744073709551616.1",
                                         "10.0",
                                         "9.0",
                                         "1.10",
                                         "1.2.0",
                                         "1.02",
                                         "1.2",
                                         "0.01",
                                         "0.1"};
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace belmoric::shared
