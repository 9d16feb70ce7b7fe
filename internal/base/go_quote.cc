/*
 * Appends text with Go-style escapes, either inside quotes or with only the unprintable parts
 * replaced. The writers share AppendEscaped, whose flags choose the variant; it copies plain ASCII
 * directly and decodes the rest rune by rune. HasUnprintable makes a similar walk without writing
 * and stops at the first hit.
 */
#include "internal/base/go_quote.h"

#include "internal/base/utf8.h"

namespace belmoric::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first and with leading zeros: the value 7
// with two digits starts at shift 4 and gives "07".
void AppendHex(std::string& out, const char* prefix, char32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t rune) {
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < ' ' || rune == 0x7F) {
    AppendHex(out, "\\x", rune, 2);
  } else if (rune < 0x10000) {
    AppendHex(out, "\\u", rune, 4);
  } else {
    AppendHex(out, "\\U", rune, 8);
  }
}

// Go's escapes for what is not printable (and, when `ascii_only`, for everything outside ASCII)
// and, when `quoting`, for the quote and the backslash; everything else as it is.
void AppendEscaped(std::string& out, std::string_view text, bool quoting, bool ascii_only = false) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    // Plain ASCII is the common case of log values and needs no decoding.
    if (byte >= 0x20 && byte < 0x7F) {
      if (quoting && (byte == '"' || byte == '\\')) out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const DecodedRune decoded = DecodeRune(text.substr(i));
    // The width separates an invalid byte from a real U+FFFD, which takes three bytes in UTF-8.
    // Escaping the byte itself keeps its value visible, where the replacement rune would hide it.
    if (decoded.rune == kRuneError && decoded.width == 1) {
      AppendHex(out, "\\x", byte, 2);
    } else if (IsPrint(decoded.rune) && !ascii_only) {
      out.append(text.substr(i, decoded.width));
    } else {
      AppendEscapedRune(out, decoded.rune);
    }
    i += decoded.width;
  }
}

}  // namespace

void AppendGoQuote(std::string& out, std::string_view text) {
  // Enough for the two quotes and a text without escapes; escapes make the string grow further.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  AppendEscaped(out, text, /*quoting=*/true);
  out += '"';
}

void AppendGoQuoteASCII(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text, /*quoting=*/true, /*ascii_only=*/true);
  out += '"';
}

bool HasUnprintable(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) return true;
      ++i;
      continue;
    }
    const DecodedRune decoded = DecodeRune(text.substr(i));
    // A properly encoded U+FFFD is left to IsPrint like other runes; only a one-byte decoding
    // failure counts as unprintable outright.
    if ((decoded.rune == kRuneError && decoded.width == 1) || !IsPrint(decoded.rune)) return true;
    i += decoded.width;
  }
  return false;
}

// Backslashes in the input are not doubled, so the result is for reading: an escaped line feed
// looks the same as a backslash followed by n.
void AppendEscapingUnprintable(std::string& out, std::string_view text) {
  AppendEscaped(out, text, /*quoting=*/false);
}

std::string GoQuote(std::string_view text) {
  std::string out;
  AppendGoQuote(out, text);
  return out;
}

}  // namespace belmoric::base
