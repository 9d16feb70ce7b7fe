#pragma once

#include <string>
#include <string_view>

namespace belmoric::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// One character decoded from the front of a UTF-8 text.
struct DecodedRune {
  char32_t rune;
  int width;  // bytes taken, 1 to 4
};

// Decodes the first character of a non-empty text. Anything that is not well-formed UTF-8 (a
// stray continuation byte, an overlong form, an encoded surrogate, a code point above U+10FFFF, a
// truncated sequence) decodes as kRuneError of width 1, so that a caller can step over it byte by
// byte. A well-formed U+FFFD decodes with width 3.
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 encoding of `rune`; surrogates and values above U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, char32_t rune);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space: what a quoted
// text shows as it is rather than as an escape.
bool IsPrint(char32_t rune);

}  // namespace belmoric::base
