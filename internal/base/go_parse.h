#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace belmoric::base {

// The causes of every number and boolean parse error below, for base::Is.
inline const Error ErrSyntax("invalid syntax");
inline const Error ErrRange("value out of range");

// The parse rules of Go's strconv, with its error texts: `strconv.ParseInt: parsing "x": invalid
// syntax`, `strconv.ParseFloat: parsing "1e400": value out of range`. None of them skips white
// space.

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
Result<bool> GoParseBool(std::string_view text);

// A base-10 64-bit integer: optional sign, at least one digit, nothing else (no underscores, no
// base prefix).
Result<std::int64_t> GoParseInt(std::string_view text);

// GoParseInt with "strconv.Atoi" in its error texts.
Result<std::int64_t> GoAtoi(std::string_view text);

// A 64-bit float: decimal with optional fraction and exponent ("5.", ".5", "1e3"), hexadecimal
// with a binary exponent ("0x1p-2"), underscores only between digits ("1_000"), and "inf",
// "infinity" (with optional sign) and "nan" in any case. A value too large for a double is a
// range error; one too small to be told from zero reads as zero.
Result<double> GoParseFloat(std::string_view text);

// What a scan of one decimal integer takes from the front of a text: white space other than a
// line break is skipped, then an optional sign and the longest run of decimal digits; whatever
// follows is left alone ("4.5" gives 4, "0x10" gives 0). Fails with "EOF" when the text ends
// first, "expected integer" when no digit follows, "unexpected newline" for a leading line break,
// and with the range error of GoParseInt when the digits overflow.
Result<std::int64_t> SscanfD(std::string_view text);

}  // namespace belmoric::base
