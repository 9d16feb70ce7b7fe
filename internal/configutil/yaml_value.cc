#include "internal/configutil/yaml_value.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "internal/base/go_float.h"
#include "internal/base/go_parse.h"
#include "internal/base/go_quote.h"
#include "internal/shared/yaml_decode.h"

namespace belmoric::configutil {

namespace {

constexpr std::int64_t kMaxDecodedNodes = shared::YamlDecoder::kMaxDecodedNodes;
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool IsNullText(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> BoolText(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// Words that older YAML readers take as booleans; never written plain, so that no reader
// mistakes the text for a flag.
bool IsOldBoolText(std::string_view text) {
  static constexpr std::string_view kWords[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                "N",  "no",  "No",  "NO",  "on",  "On",
                                                "ON", "off", "Off", "OFF"};
  for (std::string_view word : kWords) {
    if (text == word) return true;
  }
  return false;
}

// An integer with an optional sign and an optional base prefix ("0x", "0o", "0b", or a leading
// "0" for octal), underscores already removed.
std::optional<nlohmann::json> IntegerText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 1 && text[0] == '0') {
    char prefix = text[1];
    if (prefix == 'x' || prefix == 'X') {
      base = 16;
      text.remove_prefix(2);
    } else if (prefix == 'o' || prefix == 'O') {
      base = 8;
      text.remove_prefix(2);
    } else if (prefix == 'b' || prefix == 'B') {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMaxSigned + 1) return std::nullopt;
    return nlohmann::json(static_cast<std::int64_t>(0 - magnitude));
  }
  if (magnitude <= kMaxSigned) return nlohmann::json(static_cast<std::int64_t>(magnitude));
  return nlohmann::json(magnitude);
}

// Digits with an optional sign, fraction and exponent: "1.5", ".5", "5.", "1e3", "-2.5E-3".
bool IsDecimalFloat(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t whole = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::size_t fraction = digits();
    if (whole == 0 && fraction == 0) return false;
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

std::optional<double> FloatText(std::string_view text) {
  if (IsDecimalFloat(text)) {
    auto value = base::GoParseFloat(text);
    if (value) return *value;
    return std::nullopt;
  }
  std::string_view unsigned_text = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    unsigned_text.remove_prefix(1);
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::nullopt;
}

// What a plain scalar reads as.
nlohmann::json ResolvePlain(const std::string& text) {
  if (IsNullText(text)) return nullptr;
  if (auto flag = BoolText(text)) return *flag;
  char first = text[0];
  bool numeric = (first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.';
  if (!numeric) return text;
  std::string digits;
  for (char c : text) {
    if (c != '_') digits += c;
  }
  if (auto integer = IntegerText(digits)) return *integer;
  if (auto number = FloatText(digits)) return *number;
  return text;
}

class Decoder {
 public:
  base::Result<nlohmann::json> Decode(const YAML::Node& node) {
    if (++decoded_ > kMaxDecodedNodes) {
      return base::Fail(base::Errorf("yaml: line {}: document contains excessive aliasing",
                                     node.Mark().line + 1));
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        if (node.Tag() == "!" || node.Tag() == kStrTag) return node.Scalar();
        return ResolvePlain(node.Scalar());
      case YAML::NodeType::Sequence: {
        nlohmann::json list = nlohmann::json::array();
        for (const YAML::Node& element : node) {
          auto value = Decode(element);
          if (!value) return value;
          list.push_back(std::move(*value));
        }
        return list;
      }
      case YAML::NodeType::Map:
        return DecodeMap(node);
    }
    return nullptr;
  }

 private:
  base::Result<nlohmann::json> DecodeMap(const YAML::Node& node) {
    nlohmann::json map = nlohmann::json::object();
    for (auto it = node.begin(); it != node.end(); ++it) {
      const YAML::Node key_node = it->first;
      if (!key_node.IsScalar() && !key_node.IsNull()) {
        return base::Fail(
            base::Errorf("yaml: line {}: mapping keys must be scalars", key_node.Mark().line + 1));
      }
      std::string key = key_node.IsNull() ? "null" : key_node.Scalar();
      if (map.contains(key)) {
        return base::Fail(base::Errorf("yaml: line {}: mapping key {} already defined",
                                       key_node.Mark().line + 1, base::GoQuote(key)));
      }
      auto value = Decode(it->second);
      if (!value) return value;
      map[key] = std::move(*value);
    }
    return map;
  }

  std::int64_t decoded_ = 0;
};

std::string FloatYAML(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  // A float whose shortest form looks like an integer gets a fraction, so that it reads back as
  // a float.
  std::string text = base::FormatFloatG(value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void Emit(YAML::Emitter& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out << YAML::Null;
      return;
    case nlohmann::json::value_t::boolean:
      out << (value.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
      out << std::to_string(value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out << std::to_string(value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out << FloatYAML(value.get<double>());
      return;
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Line breaks are escaped rather than written as a block, whose chomping rules would
      // change the text's final line break on the way back.
      bool quoted = !ResolvePlain(text).is_string() || IsOldBoolText(text) ||
                    text.find('\n') != std::string::npos;
      if (quoted) out << YAML::DoubleQuoted;
      out << text;
      return;
    }
    case nlohmann::json::value_t::array:
      if (value.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& element : value)
        Emit(out, element);
      out << YAML::EndSeq;
      return;
    case nlohmann::json::value_t::object:
      if (value.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (const auto& [key, element] : value.items()) {
        out << YAML::Key;
        Emit(out, nlohmann::json(key));
        out << YAML::Value;
        Emit(out, element);
      }
      out << YAML::EndMap;
      return;
    case nlohmann::json::value_t::binary:
      break;
  }
  out << YAML::Null;
}

}  // namespace

base::Result<std::string> EncodeYAML(const nlohmann::json& value) {
  if (value.is_binary()) return base::Fail(base::Error("cannot encode binary value as YAML"));
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  Emit(out, value);
  if (!out.good()) return base::Fail(base::Errorf("yaml: {}", out.GetLastError()));
  std::string text = out.c_str();
  text += '\n';
  return text;
}

base::Result<nlohmann::json> DecodeYAML(std::string_view text) {
  auto node = shared::YamlDecoder::Load(text);
  if (!node) return base::Fail(node.error());
  try {
    return Decoder().Decode(*node);
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("yaml: {}", e.msg));
  }
}

}  // namespace belmoric::configutil
