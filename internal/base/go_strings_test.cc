#include "internal/base/go_strings.h"

#include <gtest/gtest.h>

namespace belmoric::base {
namespace {

TEST(TrimSpaceTest, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  45 ", "45"},
      {"\xC2\xA0value\xE3\x80\x80", "value"},  // no-break space, ideographic space
      {"a b", "a b"},
      {"\xE2\x80\x8Ax\xE2\x80\x8A", "x"},  // hair space
      {"\xC2 x", "\xC2 x"},                // a broken sequence is no space and ends the trim
      {"x\xA0", "x\xA0"},                  // a lone continuation byte stays
  };
  for (const auto& c : cases)
    EXPECT_EQ(TrimSpace(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace belmoric::base
