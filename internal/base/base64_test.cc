/*
 * Checks both directions of the codec with tables: exact encodings that must decode back, wrapped
 * text, and malformed text with its exact error message.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace belmoric::base {
namespace {

TEST(Base64Test, RoundTripsEveryPaddingLength) {
  const struct {
    // A std::string rather than a C string, because the last case holds a zero byte and needs its
    // explicit length.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    auto decoded = DecodeBase64(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

// Breaks may even split the padding, as in "YQ=\n=", since they are dropped before groups are
// formed.
TEST(Base64Test, SkipsLineBreaksAnywhere) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"e30=\n", "{}"}, {"e30=\r\n", "{}"},         {"\ne3\r0=", "{}"},
      {"YQ=\n=", "a"},  {"YWJj\nYWJj\n", "abcabc"}, {"\r\n", ""},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeBase64(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().Message();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

// A space is not a line break, so "e3 0=" keeps five characters and fails on length, whereas
// "YQ==YWJj" passes the length check and fails at its early padding.
TEST(Base64Test, RefusesWhatIsNotPaddedStandardBase64) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"YQ", "illegal base64 data: length"},
      {"YQ=A", "illegal base64 data at input byte 2"},
      {"Y-I=", "illegal base64 data at input byte 1"},
      {"YQ==YWJj", "illegal base64 data at input byte 2"},
      // The offset counts the line breaks skipped before the bad byte.
      {"YWJj\r\nY-I=", "illegal base64 data at input byte 7"},
      {"e30\n", "illegal base64 data: length"},
      {"e3 0=", "illegal base64 data: length"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeBase64(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace belmoric::base
