/*
 * Trims white space from both ends of a string by moving two offsets inward and returning the part
 * between them, so nothing is copied and the result is valid only as long as the caller's text.
 * The front is decoded forwards; the back is found by stepping to the start of the last character
 * and decoding that with the same helper.
 */
#include "internal/base/go_strings.h"

#include <cstddef>
#include <cstdint>

#include "internal/base/utf8.h"

namespace belmoric::base {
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
  DecodedRune decoded = DecodeRune(s);
  bool valid = decoded.rune != kRuneError || decoded.width != 1;
  return valid && IsSpaceRune(decoded.rune) ? static_cast<std::size_t>(decoded.width) : 0;
}

// Length of the white-space character that ends at `end`, or 0.
std::size_t TrailingSpaceLength(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t start = end - len;
    // Bytes of the form 10xxxxxx continue a character, so the search steps back past them to its
    // first byte. The decoded width must then cover the whole step: a space followed by a stray
    // 0xA0 gives width 1 for length 2, and nothing is trimmed.
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) continue;
    return LeadingSpaceLength(s.substr(start, len)) == len ? len : 0;
  }
  return 0;
}

}  // namespace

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

}  // namespace belmoric::base
