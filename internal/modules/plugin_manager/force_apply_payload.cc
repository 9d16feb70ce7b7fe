#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/go_quote.h"
#include "internal/base/go_strings.h"
#include "internal/base/gojson.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/modules/plugin_manager/force_apply.h"

namespace belmoric::plugin_manager {
namespace {

base::Error Invalid(std::string_view detail) {
  return base::WrapWithMessage(forceApplyInvalidPayload,
                               fmt::format("{}: {}", forceApplyInvalidPayload.Message(), detail));
}

bool JsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the first JSON value of `text` ends, judged by brackets and strings only; the end of the
// text when the value never closes (the decoder then says what is wrong with it).
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && JsonSpace(text[i]))
    ++i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (JsonSpace(c) || c == ',' || c == ':')) {
      return i;
    }
  }
  return text.size();
}

std::string_view KindOf(const nlohmann::json& value) {
  if (value.is_string()) return "string";
  if (value.is_number() || value.is_binary()) return "number";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  return "object";
}

// The DOM of nlohmann, except that a number with a fraction or an exponent, or one too large for
// an integer, is kept as a binary value holding its literal, so that an integer field can refuse
// it and name it as written.
class LiteralKeepingSax : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  explicit LiteralKeepingSax(nlohmann::json& root) : json_sax_dom_parser(root, false) {}
  bool number_float(double, const std::string& literal) {
    nlohmann::json::binary_t text(std::vector<std::uint8_t>(literal.begin(), literal.end()));
    return binary(text);
  }
};

std::string NumberLiteral(const nlohmann::json& value) {
  if (value.is_binary()) return std::string(value.get_binary().begin(), value.get_binary().end());
  return std::to_string(value.get<uint64_t>());
}

base::Error WrongType(const nlohmann::json& value, std::string_view key, std::string_view type) {
  return Invalid(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindOf(value), key, type));
}

base::Result<> SetField(forceApplyCommand& command, const std::string& key,
                        const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (key == "schema_version") {
    // As the Go decoder fills an int: only an integer literal within 64 bits, never 1.0 or 1e0.
    if (value.is_binary() ||
        (value.is_number_unsigned() &&
         value.get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()})) {
      return base::Fail(
          Invalid(fmt::format("json: cannot unmarshal number {} into field {} of type int",
                              NumberLiteral(value), key)));
    }
    if (!value.is_number_integer()) return base::Fail(WrongType(value, key, "int"));
    command.SchemaVersion = value.get<int64_t>();
  } else if (key == "plugin_name" || key == "deferral_id") {
    if (!value.is_string()) return base::Fail(WrongType(value, key, "string"));
    (key == "plugin_name" ? command.PluginName : command.DeferralID) = value.get<std::string>();
  } else {
    return base::Fail(Invalid(fmt::format("json: unknown field {}", base::GoQuote(key))));
  }
  return {};
}

bool HexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 36-character form with hyphens at 8, 13, 18 and 23: the only form a parked id has.
base::Result<> CheckUuid(std::string_view text) {
  if (text.size() != 36) return base::Fail(base::Errorf("invalid UUID length: {}", text.size()));
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !HexDigit(text[i])) {
      return base::Fail(base::Error("invalid UUID format"));
    }
  }
  return {};
}

}  // namespace

base::Result<forceApplyCommand> decodeForceApplyPayload(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxForceApplyPayload) {
    return base::Fail(Invalid("payload size is outside bounds"));
  }
  const size_t end = FirstValueEnd(payload);
  const std::string_view text = payload.substr(0, end);
  if (auto checked = base::gojson::Decode(text); !checked) {
    return base::Fail(Invalid(checked.error().Message()));
  }
  for (char c : payload.substr(end)) {
    if (!JsonSpace(c)) return base::Fail(Invalid("payload has trailing content"));
  }
  // The Go decoder has accepted the syntax; nlohmann refuses only what that decoder mends.
  nlohmann::json parsed;
  LiteralKeepingSax sax(parsed);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) {
    return base::Fail(Invalid("invalid UTF-8 in JSON text"));
  }
  if (!parsed.is_object()) {
    return base::Fail(Invalid(
        fmt::format("json: cannot unmarshal {} into a force-apply command", KindOf(parsed))));
  }
  forceApplyCommand command;
  for (const auto& [key, field] : parsed.items()) {
    if (auto set = SetField(command, key, field); !set) return base::Fail(set.error());
  }
  const std::string& name = command.PluginName;
  if (command.SchemaVersion != 1 || name.empty() || base::TrimSpace(name).size() != name.size() ||
      name.size() > kMaxForceApplyPluginName) {
    return base::Fail(Invalid("unsupported schema or plugin name"));
  }
  if (auto uuid = CheckUuid(command.DeferralID); !uuid) {
    return base::Fail(Invalid("deferral ID: " + uuid.error().Message()));
  }
  return command;
}

base::Result<bus::v1::Envelope> decodeForceApplyFrame(std::string_view frame) {
  const size_t newline = frame.find(bus::v1::kFrameSeparator);
  if (newline == std::string_view::npos || frame.substr(0, newline) != kForceApplyTopic) {
    return base::Fail(Invalid("unexpected bus frame or topic"));
  }
  auto envelope = bus::v1::DecodeEnvelope(frame.substr(newline + 1));
  if (!envelope) return base::Fail(Invalid("decode bus envelope: " + envelope.error().Message()));
  return std::move(*envelope);
}

}  // namespace belmoric::plugin_manager
