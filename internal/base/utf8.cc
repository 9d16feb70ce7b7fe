/*
 * Converts between UTF-8 bytes and code points, one character per call. Decoding takes the
 * sequence length from the lead byte and checks every following byte before it joins their payload
 * bits. Encoding takes the length from the value, after replacing what UTF-8 cannot carry.
 */
#include "internal/base/utf8.h"

namespace belmoric::base {
namespace {

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Read before any length check, which is why the text must not be empty.
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kInvalid{kRuneError, 1};
  // The second byte's range is narrowed for the lead bytes that could otherwise start an overlong
  // form (E0, F0), a surrogate (ED) or a code point beyond U+10FFFF (F4).
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // C0 and C1 are not accepted as leads: they could only spell values below 0x80, which take one
    // byte.
    if (n < 2 || !IsContinuation(s[1])) return kInvalid;
    // C3 A9 gives 0x03 << 6 | 0x29, which is U+00E9.
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (s[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3) return kInvalid;
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    // ED A0 80 would spell the surrogate U+D800, so after ED the second byte ends at 9F.
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    if (s[1] < low || s[1] > high || !IsContinuation(s[2])) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return kInvalid;
    const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s[1] < low || s[1] > high || !IsContinuation(s[2]) || !IsContinuation(s[3])) {
      return kInvalid;
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 |
                                  (s[3] & 0x3F)),
            4};
  }
  return kInvalid;
}

void AppendUtf8(std::string& out, char32_t rune) {
  // Done first, so that a replaced value takes the three-byte branch below.
  if ((rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) rune = kRuneError;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    // U+20AC becomes E2 82 AC: its top 4 bits, then 6, then 6.
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace belmoric::base
