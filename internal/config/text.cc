#include "internal/config/text.h"

#include <cstdint>

#include "internal/base/go_quote.h"
#include "internal/base/utf8.h"

namespace belmoric::config {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space character at the front of `s`, or 0.
std::size_t LeadingSpaceLength(std::string_view s) {
  base::DecodedRune decoded = base::DecodeRune(s);
  bool valid = decoded.rune != base::kRuneError || decoded.width != 1;
  return valid && IsSpaceRune(decoded.rune) ? static_cast<std::size_t>(decoded.width) : 0;
}

// Length of the white-space character that ends at `end`, or 0.
std::size_t TrailingSpaceLength(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t start = end - len;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) continue;
    return LeadingSpaceLength(s.substr(start, len)) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = LeadingSpaceLength(text.substr(begin));
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t len = TrailingSpaceLength(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string QuoteFirstRune(std::string_view text) {
  base::DecodedRune decoded = base::DecodeRune(text);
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
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace belmoric::config
