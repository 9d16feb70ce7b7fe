#include "internal/shared/yaml_scalar.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <optional>

#include "internal/base/ascii.h"
#include "internal/base/error.h"
#include "internal/base/go_parse.h"

namespace belmoric::shared {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool OneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// The words that stand for a value whatever the rest of the grammar says.
std::optional<YamlScalar> Word(std::string_view text) {
  if (OneOf(text, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (OneOf(text, {"true", "True", "TRUE"})) return true;
  if (OneOf(text, {"false", "False", "FALSE"})) return false;
  if (OneOf(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (OneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return kInf;
  if (OneOf(text, {"-.inf", "-.Inf", "-.INF"})) return -kInf;
  return std::nullopt;
}

// The magnitude of an unsigned integer: decimal digits, or after a leading "0" a "x", "o" or "b"
// and digits of that base or else octal digits; none when a digit does not belong to the base or
// the value passes 64 bits.
std::optional<std::uint64_t> Magnitude(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  if (text[0] == '0') {
    // A prefix needs a digit after it: "0x" alone is an octal number with a stray letter.
    const char prefix = text.size() >= 3 ? static_cast<char>(text[1] | 0x20) : '\0';
    const bool named = prefix == 'x' || prefix == 'o' || prefix == 'b';
    base = prefix == 'x' ? 16 : prefix == 'b' ? 2 : 8;
    text.remove_prefix(named ? 2 : 1);
    if (text.empty()) return 0;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return magnitude;
}

// An integer of an optional sign and a magnitude: int64 where it fits, uint64 for an unsigned
// one that does not.
std::optional<YamlScalar> Integer(std::string_view text) {
  const bool sign = !text.empty() && (text[0] == '+' || text[0] == '-');
  const bool negative = sign && text[0] == '-';
  if (sign) text.remove_prefix(1);
  const auto magnitude = Magnitude(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMaxSigned + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude <= kMaxSigned) return static_cast<std::int64_t>(*magnitude);
  if (sign) return std::nullopt;
  return *magnitude;
}

// Digits with an optional sign, fraction and exponent: "1.5", ".5", "5.", "1e3", "-2.5E-3".
bool IsDecimalFloat(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && base::IsAsciiDigit(text[i]))
      ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t whole = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0 && whole == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// The tag of the kind a value read as, as errors name it.
std::string_view KindTag(const YamlScalar& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "!!null";
  if (std::holds_alternative<bool>(value)) return "!!bool";
  if (std::holds_alternative<std::int64_t>(value) || std::holds_alternative<std::uint64_t>(value)) {
    return "!!int";
  }
  if (std::holds_alternative<double>(value)) return "!!float";
  return "!!str";
}

}  // namespace

YamlScalar ResolvePlainYamlScalar(std::string_view text) {
  if (auto word = Word(text)) return *word;
  if (text[0] == '.') {
    if (auto number = base::GoParseFloat(text)) return *number;
    return std::string(text);
  }
  if (!base::IsAsciiDigit(text[0]) && text[0] != '+' && text[0] != '-') return std::string(text);
  std::string digits;
  for (char c : text) {
    if (c != '_') digits += c;
  }
  if (auto integer = Integer(digits)) return *integer;
  if (IsDecimalFloat(digits)) {
    if (auto number = base::GoParseFloat(digits)) return *number;
  }
  return std::string(text);
}

base::Result<YamlScalar> ResolveYamlScalar(std::string_view tag, std::string_view text) {
  if (tag == "?") return ResolvePlainYamlScalar(text);
  if (!tag.starts_with(kTagPrefix)) return std::string(text);
  const std::string_view kind = tag.substr(kTagPrefix.size());
  if (kind != "int" && kind != "float" && kind != "bool" && kind != "null") {
    return std::string(text);
  }
  YamlScalar value = ResolvePlainYamlScalar(text);
  if (KindTag(value).substr(2) == kind) return value;
  if (kind == "float" && std::holds_alternative<std::int64_t>(value)) {
    return static_cast<double>(std::get<std::int64_t>(value));
  }
  return base::Fail(base::Errorf("cannot decode {} `{}` as a !!{}", KindTag(value), text, kind));
}

}  // namespace belmoric::shared
