/*
 * Small text helpers for keys and lines: ASCII lower-casing, quoting a character for a message,
 * and splitting without copying.
 */
#include "internal/config/text.h"

#include <cstdint>

#include "internal/base/go_quote.h"
#include "internal/base/utf8.h"

namespace belmoric::config {

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes outside A to Z stay as they are, so UTF-8 sequences survive.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string QuoteFirstRune(std::string_view text) {
  base::DecodedRune decoded = base::DecodeRune(text);
  // Both quote characters are handled first, because swapping the delimiters below would leave
  // their escaping wrong.
  if (decoded.rune == '\'') return R"('\'')";
  if (decoded.rune == '"') return R"('"')";
  std::string utf8;
  base::AppendUtf8(utf8, decoded.rune);
  std::string quoted = base::GoQuote(utf8);
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    // Parts view the caller's text; "a\n" gives "a" and "".
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace belmoric::config
