/*
 * Converts dynamic JSON values to YAML text and back, returning failures as error results.
 * Encoding walks the value recursively through Emit, which writes into one shared yaml-cpp
 * emitter. To keep text as text, it asks shared::ResolvePlainYamlScalar how a string would read
 * unquoted before leaving the quotes off. Decoding leaves loading and typing to
 * shared::YamlDecoder.
 */
#include "internal/configutil/yaml_value.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdint>
#include <variant>

#include "internal/base/go_float.h"
#include "internal/shared/yaml_decode.h"
#include "internal/shared/yaml_scalar.h"

namespace belmoric::configutil {

namespace {

// Words that older YAML readers take as booleans; never written plain, so that no reader
// mistakes the text for a flag.
bool IsOldBoolText(std::string_view text) {
  // The match is exact, so "yEs" does not count. The words true and false need no entry, since
  // ResolvePlainYamlScalar already resolves them to a non-string.
  static constexpr std::string_view kWords[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                "N",  "no",  "No",  "NO",  "on",  "On",
                                                "ON", "off", "Off", "OFF"};
  for (std::string_view word : kWords) {
    if (text == word) return true;
  }
  return false;
}

std::string FloatYAML(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  // A float whose shortest form looks like an integer gets a fraction, so that it reads back as
  // a float.
  std::string text = base::FormatFloatG(value);
  // A value formatted as 3 becomes 3.0, while 1e+21 already has an e and stays as it is.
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
    // Values above the int64 maximum, such as 18446744073709551615, fit only in the unsigned type.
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
      bool quoted = !std::holds_alternative<std::string>(shared::ResolvePlainYamlScalar(text)) ||
                    IsOldBoolText(text) || text.find('\n') != std::string::npos;
      // This holds for the next scalar only. Text that is merely awkward syntax, such as "- x", is
      // left to the emitter, which quotes what cannot stand plain.
      if (quoted) out << YAML::DoubleQuoted;
      out << text;
      return;
    }
    case nlohmann::json::value_t::array:
      // Block style cannot show a sequence without entries, so an empty one is written in flow
      // style as [].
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
        // Keys go through Emit as strings, so the same quoting applies: the key "30" is written
        // quoted.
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
  // The emitter keeps its error state and ignores later writes, so one check covers the whole
  // walk.
  if (!out.good()) return base::Fail(base::Errorf("yaml: {}", out.GetLastError()));
  std::string text = out.c_str();
  text += '\n';
  return text;
}

base::Result<nlohmann::json> DecodeYAML(std::string_view text) {
  auto node = shared::YamlDecoder::Load(text);
  if (!node) return base::Fail(node.error());
  nlohmann::json value;
  // yaml-cpp reports bad node access by throwing; the catch turns that into an error result like
  // the others.
  try {
    if (auto decoded = shared::YamlDecoder().Value(*node, value); !decoded) {
      return base::Fail(decoded.error());
    }
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("yaml: {}", e.msg));
  }
  return value;
}

}  // namespace belmoric::configutil
