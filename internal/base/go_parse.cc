/*
 * Turns text into booleans, integers and floats, with failures reported as errors that quote the
 * input and wrap a cause. GoParseInt and GoAtoi share one digit loop and differ only in the name
 * shown in errors. A float is first compared with the special words, then checked and rewritten by
 * ScanFloat, and only then converted by std::from_chars. SscanfD finds where a leading integer
 * ends and passes that slice to GoParseInt.
 */
#include "internal/base/go_parse.h"

#include <bit>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "internal/base/ascii.h"
#include "internal/base/go_quote.h"
#include "internal/base/utf8.h"

namespace belmoric::base {
namespace {

// Wrapping the cause, rather than only copying its text, lets callers still match ErrSyntax or
// ErrRange with Is.
Error NumError(std::string_view function, std::string_view text, const Error& cause) {
  std::string message = "strconv.";
  message += function;
  message += ": parsing ";
  AppendGoQuote(message, text);
  message += ": ";
  message += cause.Message();
  return WrapWithMessage(cause, std::move(message));
}

// Setting this bit also changes characters that are not letters, so the result is meaningful only
// when compared with a lower-case letter: nothing but 'X' and 'x' gives 'x'.
char Lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Builds the magnitude unsigned and applies the sign at the end, because the magnitude of the
// smallest value, 2^63, does not fit the signed type.
Result<std::int64_t> ParseDecimalInt(std::string_view text, std::string_view function) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Without this check an empty text or a lone sign would skip the loop and read as zero.
  if (i == text.size()) return Fail(NumError(function, text, ErrSyntax));
  // Digits are read in order and the first fault decides the error, so an overflow of the
  // magnitude is reported even when a stray character follows it.
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (!IsAsciiDigit(c)) return Fail(NumError(function, text, ErrSyntax));
    // Above this bound the multiplication would wrap. At exactly 1844674407370955161 the product
    // still fits, but adding a digit above 5 wraps to a smaller number, which the comparison after
    // the addition detects.
    if (magnitude > std::numeric_limits<std::uint64_t>::max() / 10) {
      return Fail(NumError(function, text, ErrRange));
    }
    const std::uint64_t next = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (next < magnitude * 10) return Fail(NumError(function, text, ErrRange));
    magnitude = next;
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) return Fail(NumError(function, text, ErrRange));
    // The subtraction wraps in unsigned arithmetic, which is well defined; for 2^63 it gives 2^63
    // again, which converts to the smallest int64.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude >= kLimit) return Fail(NumError(function, text, ErrRange));
  return static_cast<std::int64_t>(magnitude);
}

// Only the first argument is folded, so a capital in lower_word would never match.
bool EqualsIgnoreCase(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
    if (folded != lower_word[i]) return false;
  }
  return true;
}

// Infinities with an optional sign and a NaN without one.
std::optional<double> ParseSpecialFloat(std::string_view text) {
  // Tested before a sign is removed, so "+nan" is not accepted here and then fails the syntax
  // scan. The fixed bit pattern makes the result the same wherever it is compared by bits.
  if (EqualsIgnoreCase(text, "nan")) return std::bit_cast<double>(0x7FF8000000000001ULL);
  double sign = 1;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  if (EqualsIgnoreCase(text, "inf") || EqualsIgnoreCase(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// An underscore must stand between two digits, or between a base prefix and a digit.
bool UnderscoresAllowed(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  bool hex = false;
  enum class Last { kStart, kDigit, kUnderscore, kOther } last = Last::kStart;
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' &&
      (Lower(text[1]) == 'b' || Lower(text[1]) == 'o' || Lower(text[1]) == 'x')) {
    hex = Lower(text[1]) == 'x';
    // The prefix counts as a digit, which admits "0x_1p4", while "_1" fails because nothing
    // precedes its underscore.
    last = Last::kDigit;
    i = 2;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAsciiDigit(c) || (hex && IsAsciiHexDigit(c))) {
      last = Last::kDigit;
    } else if (c == '_') {
      if (last != Last::kDigit) return false;
      last = Last::kUnderscore;
    } else {
      // The point, an exponent letter or a sign may not follow an underscore, so "1_.5" fails.
      if (last == Last::kUnderscore) return false;
      last = Last::kOther;
    }
  }
  return last != Last::kUnderscore;
}

// The syntax check of a finite float. Fills `clean` with the number without its sign, base
// prefix and underscores, ready for std::from_chars, and `magnitude_exponent` with a rough
// power of the radix (ten, or two for hexadecimal) of the value, used only to tell an overflow
// from an underflow.
bool ScanFloat(std::string_view text, bool& negative, bool& hex, std::string& clean,
               std::int64_t& magnitude_exponent) {
  size_t i = 0;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The prefix needs something after it. A bare "0x" is scanned as the digit 0, and the leftover
  // 'x' then fails the end check.
  hex = i + 2 < text.size() && text[i] == '0' && Lower(text[i + 1]) == 'x';
  if (hex) i += 2;
  bool saw_dot = false, saw_digits = false, underscores = false, saw_nonzero = false;
  std::int64_t lead = 0;  // digit positions of the first non-zero digit relative to the point
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      clean += c;
    } else if (hex ? IsAsciiHexDigit(c) : IsAsciiDigit(c)) {
      saw_digits = true;
      clean += c;
      if (c != '0') saw_nonzero = true;
      // The value stays below the radix to the power of lead: "123.4" gives 3 and "0.001" gives
      // -2.
      if (!saw_dot && saw_nonzero) ++lead;
      if (saw_dot && !saw_nonzero) --lead;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  std::int64_t exponent = 0;
  const char exponent_char = hex ? 'p' : 'e';
  if (i < text.size() && Lower(text[i]) == exponent_char) {
    clean += exponent_char;
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      clean += text[i];
      ++i;
    }
    // The exponent must start with a digit, so "1e", "1e+" and "1e_5" all fail here.
    if (i >= text.size() || !IsAsciiDigit(text[i])) return false;
    for (; i < text.size() && (IsAsciiDigit(text[i]) || text[i] == '_'); ++i) {
      if (text[i] == '_') {
        underscores = true;
        continue;
      }
      clean += text[i];
      // Growth stops at 1'000'000 or more, so a long exponent cannot overflow the estimate; clean
      // still receives all its digits.
      if (exponent < 1'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != text.size()) return false;
  if (underscores && !UnderscoresAllowed(text)) return false;
  // A hexadecimal digit spans four binary places, hence the factor: "0x1p1024" gives 4 + 1024 =
  // 1028.
  magnitude_exponent = (hex ? 4 * lead : lead) + exponent;
  return true;
}

// The first range includes the line feed, so SscanfD has to test for that before calling.
bool IsScanSpace(char32_t rune) {
  return (rune >= 0x09 && rune <= 0x0D) || rune == 0x20 || rune == 0x85 || rune == 0xA0 ||
         rune == 0x1680 || (rune >= 0x2000 && rune <= 0x200A) || rune == 0x2028 || rune == 0x2029 ||
         rune == 0x202F || rune == 0x205F || rune == 0x3000;
}

}  // namespace

// Spellings are matched exactly, so mixed case such as "tRUE" is a syntax error.
Result<bool> GoParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fail(NumError("ParseBool", text, ErrSyntax));
}

Result<std::int64_t> GoParseInt(std::string_view text) {
  return ParseDecimalInt(text, "ParseInt");
}

Result<std::int64_t> GoAtoi(std::string_view text) {
  return ParseDecimalInt(text, "Atoi");
}

Result<double> GoParseFloat(std::string_view text) {
  if (auto special = ParseSpecialFloat(text)) return *special;
  bool negative = false, hex = false;
  std::string clean;
  clean.reserve(text.size());
  std::int64_t magnitude_exponent = 0;
  if (!ScanFloat(text, negative, hex, clean, magnitude_exponent)) {
    return Fail(NumError("ParseFloat", text, ErrSyntax));
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars reports overflow and underflow with the same code, so the estimate decides: "1e400"
  // gives 401 and fails, while "1e-400" gives -399 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_exponent > 0) return Fail(NumError("ParseFloat", text, ErrRange));
    value = 0;
  } else if (ec != std::errc() || end != clean.data() + clean.size()) {
    return Fail(NumError("ParseFloat", text, ErrSyntax));
  }
  // Applying the sign last keeps it on a zero, so "-1e-400" reads as negative zero.
  return negative ? -value : value;
}

Result<std::int64_t> SscanfD(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const DecodedRune decoded = DecodeRune(text.substr(i));
    // Stepping over this carriage return lets the next pass report the line break. One without a
    // line feed after it is skipped as ordinary space.
    if (decoded.rune == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (decoded.rune == '\n') return Fail(Error("unexpected newline"));
    if (!IsScanSpace(decoded.rune)) break;
    i += decoded.width;
  }
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Tested after the sign, so "-" ends with "EOF" while "- 1" gets "expected integer".
  if (i == text.size()) return Fail(Error("EOF"));
  const size_t first_digit = i;
  while (i < text.size() && IsAsciiDigit(text[i]))
    ++i;
  if (i == first_digit) return Fail(Error("expected integer"));
  // The slice holds only a sign and digits, so overflow is the one failure left, and its error
  // quotes the slice instead of the whole text.
  return GoParseInt(text.substr(start, i - start));
}

}  // namespace belmoric::base
