/*
 * Turns quoted literals into their content. The quote character selects raw copying for backquotes
 * or escape decoding for the other two, and the decoder moves a shared index forward until the
 * closing quote. The section walk applies this to nested string values and leaves a value that is
 * no complete literal untouched.
 */
#include "internal/config/unquote.h"

#include <cstdint>

#include "internal/base/utf8.h"

namespace belmoric::config {
namespace {

// Returns -1 for a character that is no hex digit, which the caller takes as bad syntax.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character or escape of a quoted literal at `s[i]`; false on bad syntax.
bool DecodeOne(std::string_view s, std::size_t& i, char quote, std::string& out) {
  // The caller must pass `i` inside the text; on success it stands just past what was decoded.
  char c = s[i];
  if (c == quote || c == '\n') return false;
  if (static_cast<std::uint8_t>(c) >= 0x80) {
    // Bytes that are not UTF-8 become U+FFFD, as a decoder of the literal reads them.
    base::DecodedRune decoded = base::DecodeRune(s.substr(i));
    base::AppendUtf8(out, decoded.rune);
    i += static_cast<std::size_t>(decoded.width);
    return true;
  }
  if (c != '\\') {
    out += c;
    ++i;
    return true;
  }
  // A backslash at the very end has nothing to escape.
  if (i + 1 >= s.size()) return false;
  char e = s[i + 1];
  i += 2;
  switch (e) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '\'':
    case '"':
      // A quote may be escaped only inside its own kind: \' is refused within "...".
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed, so \x414 is the byte 0x41 followed by a plain 4.
      std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + digits > s.size()) return false;
      char32_t v = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        int d = HexDigit(s[i + k]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<char32_t>(d);
      }
      i += digits;
      if (e == 'x') {
        out += static_cast<char>(v);
        return true;
      }
      // Surrogates and values past the last code point have no UTF-8 form.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      base::AppendUtf8(out, v);
      return true;
    }
    default:
      // Octal takes exactly three digits: \101 is 1*64 + 0*8 + 1 = 65, the letter A.
      if (e < '0' || e > '7' || i + 2 > s.size()) return false;
      char32_t v = static_cast<char32_t>(e - '0');
      for (std::size_t k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = (v << 3) | static_cast<char32_t>(d - '0');
      }
      i += 2;
      // Three octal digits reach 511, so \400 (256) does not fit a byte.
      if (v > 255) return false;
      out += static_cast<char>(v);
      return true;
  }
}

}  // namespace

std::optional<std::string> UnquoteLiteral(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const char quote = text.front();
  if (quote == '`') {
    if (text.back() != '`') return std::nullopt;
    std::string_view body = text.substr(1, text.size() - 2);
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : body) {
      // Carriage returns are dropped from raw literals, as Go does.
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;

  std::string out;
  std::size_t i = 1;
  if (quote == '\'') {
    // Exactly one character or escape.
    if (!DecodeOne(text, i, quote, out)) return std::nullopt;
  } else {
    while (i < text.size() && text[i] != quote) {
      if (!DecodeOne(text, i, quote, out)) return std::nullopt;
    }
  }
  // The closing quote must exist and be the last character, so "a"b is no literal.
  if (i >= text.size() || text[i] != quote) return std::nullopt;
  if (i + 1 != text.size()) return std::nullopt;
  return out;
}

void stripQuotesFromMap(Value& section) {
  for (auto& [name, value] : section.items()) {
    if (value.is_object()) {
      stripQuotesFromMap(value);
    } else if (value.is_string()) {
      if (auto content = UnquoteLiteral(value.get_ref<const std::string&>())) {
        // One layer is removed; content that is itself quoted keeps its inner quotes.
        value = std::move(*content);
      }
    }
  }
}

}  // namespace belmoric::config
