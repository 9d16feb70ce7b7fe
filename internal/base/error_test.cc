/*
 * Checks how errors wrap, compare and carry details, and how a Result holds a value or an error.
 * The tests share one sentinel and look for it through chains of different shapes. Is matches by
 * identity and not by text, As by the type of the detail.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace belmoric::base {
namespace {

const Error kSentinel("sentinel failure");

struct CodeDetail {
  int code;
};

TEST(ErrorTest, WrapRendersContextAndKeepsIdentity) {
  Error wrapped = Wrap(kSentinel, "failed to load configuration");
  Error twice = Wrapf(wrapped, "step {}", 2);
  EXPECT_EQ(twice.Message(), "step 2: failed to load configuration: sentinel failure");
  EXPECT_TRUE(Is(twice, kSentinel));
  EXPECT_TRUE(Is(twice, wrapped));
  // The search runs from a wrap to its causes and never back.
  EXPECT_FALSE(Is(kSentinel, wrapped));
}

TEST(ErrorTest, SameTextIsNotSameIdentity) {
  Error lookalike("sentinel failure");
  EXPECT_EQ(lookalike.Message(), kSentinel.Message());
  // Each construction from a message makes a new node, and SameAs compares node pointers; the copy
  // below shares the sentinel's node.
  EXPECT_FALSE(Is(lookalike, kSentinel));
  Error copy = kSentinel;
  EXPECT_TRUE(Is(copy, kSentinel));
}

TEST(ErrorTest, WrapWithMessageKeepsOnlyTheWrappedIdentity) {
  // The "%w: %v" form: identity of the first operand, text of both.
  Error other("disk full");
  Error err = WrapWithMessage(kSentinel, fmt::format("{}: {}", kSentinel, other));
  EXPECT_EQ(err.Message(), "sentinel failure: disk full");
  EXPECT_TRUE(Is(err, kSentinel));
  // Only the text of the second error went into the wrap, so no link leads to it.
  EXPECT_FALSE(Is(err, other));
}

TEST(ErrorTest, WrapBothFindsEitherCauseAndItsChain) {
  Error decode = Error::WithDetail("yaml: line 2: bad", CodeDetail{7}, Error("parser"));
  Error inner_sentinel = Wrap(kSentinel, "inner");
  // Two branches: "inner" leads to the sentinel, "decode" to the detailed error and on to
  // "parser". The lookups below must reach the end of both.
  Error both = WrapBoth(inner_sentinel, Wrap(decode, "decode"), "sentinel failure: decode failed");
  Error outer = Wrap(both, "get");
  EXPECT_EQ(outer.Message(), "get: sentinel failure: decode failed");
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_TRUE(Is(outer, decode));
  EXPECT_TRUE(Is(outer, *decode.Unwrap()));
  ASSERT_NE(As<CodeDetail>(outer), nullptr);
  EXPECT_EQ(As<CodeDetail>(outer)->code, 7);
  EXPECT_FALSE(Is(outer, Error("yaml: line 2: bad")));
}

TEST(ErrorTest, DetailFoundThroughTheChain) {
  Error detailed = Error::WithDetail("bad code", CodeDetail{42}, kSentinel);
  Error outer = Wrap(detailed, "outer");
  ASSERT_NE(As<CodeDetail>(outer), nullptr);
  EXPECT_EQ(As<CodeDetail>(outer)->code, 42);
  EXPECT_TRUE(Is(outer, kSentinel));
  // The pointer form of any_cast gives null for another type, so the search passes over the
  // CodeDetail and ends with nothing.
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(Errorf("n={}", 3).Message(), "n=3");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Wrap(kSentinel, "parse"));
    return 7;
  };
  EXPECT_EQ(parse(true).value(), 7);
  auto failed = parse(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "parse: sentinel failure");
  Result<> done;
  EXPECT_TRUE(done.has_value());
}

}  // namespace
}  // namespace belmoric::base
