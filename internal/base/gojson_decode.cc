#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/go_parse.h"
#include "internal/base/go_quote.h"
#include "internal/base/gojson.h"
#include "internal/base/gojson_members.h"
#include "internal/base/utf8.h"

namespace belmoric::base::gojson {
namespace {

constexpr size_t kMaxDepth = 10000;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as the syntax errors show it: 'x', '\x01', 'ï' (a byte above 0x7F is shown as the
// character of that code point).
std::string QuoteChar(unsigned char byte) {
  if (byte == '\'') return "'\\''";
  if (byte == '"') return "'\"'";
  std::string character;
  AppendUtf8(character, byte);
  std::string quoted = GoQuote(character);
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

struct DecodeOptions {
  bool exact_integers = false;
  bool number_literals = false;
  // Stop after the first value, as Go's stream decoder does, instead of refusing what follows it.
  bool first_value = false;
};

template <class Json>
class Decoder {
 public:
  Decoder(std::string_view text, DecodeOptions options) : text_(text), options_(options) {}

  Result<Json> Run() {
    Json root;
    if (!ParseDocument(root)) return Fail(*syntax_error_);
    // A number out of range is reported only for a document that is otherwise well formed, as
    // the syntax is checked in full before any value is converted.
    if (range_error_) return Fail(*range_error_);
    return root;
  }

  // Where the value ended; the end of the text unless `first_value` stopped it earlier.
  size_t End() const { return pos_; }

 private:
  struct Level {
    Json value;
    std::string key;
  };

  bool AtEnd() const { return pos_ >= text_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(text_[pos_]))
      ++pos_;
  }

  bool SyntaxError(std::string message) {
    if (!syntax_error_) syntax_error_ = Error(std::move(message));
    return false;
  }

  // The error for the byte at the current position, or for the end of the input.
  bool Unexpected(std::string_view context) {
    if (AtEnd()) return SyntaxError("unexpected end of JSON input");
    return SyntaxError("invalid character " + QuoteChar(Peek()) + " " + std::string(context));
  }

  bool ParseDocument(Json& root) {
    std::vector<Level> stack;
    SkipSpace();
    while (true) {
      // A value starts here: either a scalar, which completes at once, or a container, which is
      // pushed and filled by the loop below.
      Json value;
      if (AtEnd()) return Unexpected("looking for beginning of value");
      const unsigned char c = Peek();
      bool opened = false;
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return SyntaxError("exceeded max depth");
        ++pos_;
        stack.push_back({c == '{' ? Json::object() : Json::array(), std::string()});
        SkipSpace();
        if (c == '{') {
          if (!AtEnd() && Peek() == '}') {
            ++pos_;
          } else {
            if (!ParseKey(stack.back().key)) return false;
            opened = true;
          }
        } else if (!AtEnd() && Peek() == ']') {
          ++pos_;
        } else {
          opened = true;
        }
        if (opened) continue;
        value = std::move(stack.back().value);
        stack.pop_back();
      } else if (!ParseScalar(value)) {
        return false;
      }

      // Hand the completed value to its container and read what follows it, closing as many
      // containers as end here.
      while (true) {
        if (stack.empty()) {
          const bool container = value.is_object() || value.is_array();
          root = std::move(value);
          // A stream decoder knows a container has ended at its bracket, but a scalar only once
          // a byte that cannot continue it follows, which must be white space.
          if (options_.first_value && container) return true;
          if (options_.first_value && (AtEnd() || IsSpace(text_[pos_]))) return true;
          SkipSpace();
          if (!AtEnd()) return Unexpected("after top-level value");
          return true;
        }
        Level& top = stack.back();
        const bool in_object = top.value.is_object();
        if (in_object) {
          top.value[top.key] = std::move(value);
        } else {
          top.value.push_back(std::move(value));
        }
        SkipSpace();
        if (AtEnd()) {
          return Unexpected(in_object ? "after object key:value pair" : "after array element");
        }
        const unsigned char next = Peek();
        if (next == ',') {
          ++pos_;
          SkipSpace();
          if (in_object && !ParseKey(top.key)) return false;
          break;  // the next element's value
        }
        if (next == (in_object ? '}' : ']')) {
          ++pos_;
          value = std::move(top.value);
          stack.pop_back();
          continue;
        }
        return Unexpected(in_object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // A member name, the colon and the space up to its value.
  bool ParseKey(std::string& key) {
    if (AtEnd() || Peek() != '"') return Unexpected("looking for beginning of object key string");
    key.clear();
    if (!ParseString(key)) return false;
    SkipSpace();
    if (AtEnd() || Peek() != ':') return Unexpected("after object key");
    ++pos_;
    SkipSpace();
    return true;
  }

  bool ParseScalar(Json& value) {
    const unsigned char c = Peek();
    if (c == '"') {
      std::string text;
      if (!ParseString(text)) return false;
      value = std::move(text);
      return true;
    }
    if (c == '-' || IsAsciiDigit(static_cast<char>(c))) return ParseNumber(value);
    if (c == 't') return ParseLiteral("true", value, true);
    if (c == 'f') return ParseLiteral("false", value, false);
    if (c == 'n') return ParseLiteral("null", value, nullptr);
    return Unexpected("looking for beginning of value");
  }

  bool ParseLiteral(std::string_view word, Json& value, Json literal) {
    for (size_t i = 1; i < word.size(); ++i) {
      ++pos_;
      if (AtEnd() || static_cast<char>(Peek()) != word[i]) {
        return Unexpected("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    ++pos_;
    value = std::move(literal);
    return true;
  }

  bool ParseNumber(Json& value) {
    const size_t start = pos_;
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd() || !IsAsciiDigit(text_[pos_])) return Unexpected("in numeric literal");
    }
    // A leading zero stands alone: what follows "0" is no longer part of the number.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsAsciiDigit(text_[pos_]))
        ++pos_;
    }
    if (!AtEnd() && text_[pos_] == '.') {
      ++pos_;
      if (AtEnd() || !IsAsciiDigit(text_[pos_])) {
        return Unexpected("after decimal point in numeric literal");
      }
      while (!AtEnd() && IsAsciiDigit(text_[pos_]))
        ++pos_;
    }
    if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (AtEnd() || !IsAsciiDigit(text_[pos_]))
        return Unexpected("in exponent of numeric literal");
      while (!AtEnd() && IsAsciiDigit(text_[pos_]))
        ++pos_;
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    if (options_.number_literals) {
      value = typename Json::binary_t(std::vector<std::uint8_t>(literal.begin(), literal.end()));
      return true;
    }
    if (options_.exact_integers && ReadWholeNumber(literal, value)) return true;
    auto parsed = GoParseFloat(literal);
    if (!parsed) {
      if (!range_error_) {
        range_error_ = Error("json: cannot unmarshal number " + std::string(literal) +
                             " into Go value of type float64");
      }
      value = 0.0;
      return true;
    }
    value = *parsed;
    return true;
  }

  // A literal without fraction or exponent that fits in 64 bits, unsigned unless negative.
  static bool ReadWholeNumber(std::string_view literal, Json& value) {
    if (literal.find_first_of(".eE") != std::string_view::npos) return false;
    const char* first = literal.data();
    const char* last = literal.data() + literal.size();
    if (literal.front() == '-') {
      std::int64_t whole = 0;
      if (std::from_chars(first, last, whole).ec != std::errc()) return false;
      value = whole;
      return true;
    }
    std::uint64_t whole = 0;
    if (std::from_chars(first, last, whole).ec != std::errc()) return false;
    value = whole;
    return true;
  }

  // Four hexadecimal digits after "\u"; -1 with the error set when they are not there.
  int ReadHex4() {
    int code = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) {
        Unexpected("");
        return -1;
      }
      const int digit = HexValue(text_[pos_]);
      if (digit < 0) {
        Unexpected("in \\u hexadecimal character escape");
        return -1;
      }
      code = code * 16 + digit;
      ++pos_;
    }
    return code;
  }

  static bool IsSurrogate(int code) { return code >= 0xD800 && code <= 0xDFFF; }

  // A pair of escapes "\uD8xx\uDCxx" forms one character; the second escape is taken only when
  // it completes a valid pair, otherwise the first alone reads as U+FFFD.
  char32_t SurrogatePair(int high) {
    if (high < 0xDC00 && text_.size() - pos_ >= 6 && text_[pos_] == '\\' &&
        text_[pos_ + 1] == 'u') {
      int low = 0;
      for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
        const int digit = HexValue(text_[i]);
        if (digit < 0) return kRuneError;
        low = low * 16 + digit;
      }
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
      }
    }
    return kRuneError;
  }

  bool ParseString(std::string& out) {
    ++pos_;  // the opening quote
    while (true) {
      const size_t run = pos_;
      while (!AtEnd()) {
        const unsigned char byte = Peek();
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (AtEnd()) return Unexpected("");
      const unsigned char byte = Peek();
      if (byte == '"') {
        ++pos_;
        return true;
      }
      if (byte < 0x20) return Unexpected("in string literal");
      if (byte >= 0x80) {
        const DecodedRune decoded = DecodeRune(text_.substr(pos_));
        if (decoded.rune == kRuneError && decoded.width == 1) {
          AppendUtf8(out, kRuneError);
        } else {
          out.append(text_.substr(pos_, decoded.width));
        }
        pos_ += decoded.width;
        continue;
      }
      ++pos_;  // the backslash
      if (AtEnd()) return Unexpected("");
      const char escape = text_[pos_];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          ++pos_;
          const int code = ReadHex4();
          if (code < 0) return false;
          AppendUtf8(out, IsSurrogate(code) ? SurrogatePair(code) : static_cast<char32_t>(code));
          continue;
        }
        default:
          return Unexpected("in string escape code");
      }
      ++pos_;
    }
  }

  std::string_view text_;
  const DecodeOptions options_;
  size_t pos_ = 0;
  std::optional<Error> syntax_error_;
  std::optional<Error> range_error_;
};

}  // namespace

Result<nlohmann::json> Decode(std::string_view document) {
  return Decoder<nlohmann::json>(document, {}).Run();
}

Result<nlohmann::json> DecodeWithExactIntegers(std::string_view document) {
  return Decoder<nlohmann::json>(document, {.exact_integers = true}).Run();
}

Result<Document> DecodeNumberLiterals(std::string_view document) {
  return Decoder<Document>(document, {.number_literals = true}).Run();
}

Result<FirstValue> DecodeFirstNumberLiterals(std::string_view text) {
  Decoder<Document> decoder(text, {.number_literals = true, .first_value = true});
  auto value = decoder.Run();
  if (!value) return Fail(value.error());
  return FirstValue{std::move(*value), decoder.End()};
}

std::optional<std::string_view> NumberLiteral(const Document& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace belmoric::base::gojson
