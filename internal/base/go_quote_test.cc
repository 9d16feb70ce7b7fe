#include "internal/base/go_quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/go_reference_vectors.h"

namespace belmoric::base {
namespace {

TEST(GoQuoteTest, ReferenceVectors) {
  for (const auto& record : testing::ReadGoReferenceVectors("quote.jsonl")) {
    const std::string input = testing::DecodeBase64(record["input_b64"].get<std::string>());
    EXPECT_EQ(GoQuote(input), record["quoted"].get<std::string>()) << record.dump();
  }
}

TEST(GoQuoteTest, MoreEscapes) {
  const struct {
    std::string input;
    const char* quoted;
  } cases[] = {
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form of '/'
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is printable
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // format character above the BMP
      {"\xe2\x80\x83", R"("\u2003")"},                // a space other than U+0020
      {"tab\there", R"("tab\there")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GoQuote(c.input), c.quoted) << c.quoted;
}

TEST(GoQuoteTest, ToASCIIEscapesEverythingOutsideASCII) {
  const struct {
    std::string input;
    const char* quoted;
  } cases[] = {
      {"\xd1\x80lugin_id", R"("\u0440lugin_id")"},
      {"gr\xc3\xbc\xc3\x9f"
       "e",
       R"("gr\u00fc\u00dfe")"},
      {"\xf0\x9f\x98\x80", R"("\U0001f600")"},
      {"a \"b\"\\", R"("a \"b\"\\")"},
      {"bad\xff\x7f\n", R"("bad\xff\x7f\n")"},
      {"plain", R"("plain")"},
  };
  for (const auto& c : cases) {
    std::string out = "k=";
    AppendGoQuoteASCII(out, c.input);
    EXPECT_EQ(out, std::string("k=") + c.quoted) << c.quoted;
  }
}

// The unquoted form escapes exactly what the quoted one escapes for not being printable: for a
// text without quotes or backslashes the two differ only by the quotes around.
TEST(EscapingUnprintableTest, EscapesWhatQuotingEscapesAndNothingElse) {
  std::vector<std::string> inputs = {std::string("a\0b", 3), "\xed\xa0\x80", "\xc2\x85",
                                     "\x1b[31mred\x1b[0m",   "one\ntwo",     "grüße",
                                     "\xe2\x80\xae",         "plain text",   ""};
  for (const auto& record : testing::ReadGoReferenceVectors("quote.jsonl")) {
    inputs.push_back(testing::DecodeBase64(record["input_b64"].get<std::string>()));
  }
  for (const std::string& input : inputs) {
    if (input.find_first_of("\"\\") != std::string::npos) continue;
    std::string escaped;
    AppendEscapingUnprintable(escaped, input);
    const std::string quoted = GoQuote(input);
    EXPECT_EQ("\"" + escaped + "\"", quoted);
    EXPECT_EQ(HasUnprintable(input), quoted != "\"" + input + "\"") << quoted;
  }
  std::string kept;
  AppendEscapingUnprintable(kept, R"(say "hi" \n)");
  EXPECT_EQ(kept, R"(say "hi" \n)") << "printable text, quotes and backslashes included, stays";
}

TEST(GoQuoteTest, AppendsToExistingText) {
  std::string line = "key=";
  AppendGoQuote(line, "two words");
  EXPECT_EQ(line, R"(key="two words")");
}

}  // namespace
}  // namespace belmoric::base
