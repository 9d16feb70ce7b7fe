#pragma once

namespace belmoric::base {

// The decimal digits as Go's parsers see them: ASCII only, never the locale's.
constexpr bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool IsAsciiHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace belmoric::base
