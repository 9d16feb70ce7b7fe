#include "internal/modules/agent_config/json_document.h"

#include <limits>

#include "internal/base/go_quote.h"
#include "internal/base/gojson.h"

namespace belmoric::agent_config {

namespace {

// The DOM builder of nlohmann, except that numbers which are no integers keep their literal text.
class LiteralKeepingSax {
 public:
  explicit LiteralKeepingSax(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t, const Json::string_t& literal) {
    Json::binary_t text(std::vector<std::uint8_t>(literal.begin(), literal.end()));
    return dom_.binary(text);
  }
  bool string(Json::string_t& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return dom_.start_object(size); }
  bool key(Json::string_t& name) { return dom_.key(name); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t size) { return dom_.start_array(size); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

std::string_view KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

std::string NumberLiteral(const Json& value) {
  if (value.is_binary()) return std::string(value.get_binary().begin(), value.get_binary().end());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return std::to_string(value.get<std::int64_t>());
}

}  // namespace

base::Result<Json> ParseDocument(std::string_view text) {
  if (auto checked = base::gojson::Decode(text); !checked) return base::Fail(checked.error());
  Json root;
  LiteralKeepingSax sax(root);
  if (!Json::sax_parse(text.begin(), text.end(), &sax)) {
    return base::Fail(base::Error("invalid UTF-8 in JSON text"));
  }
  return root;
}

base::Result<> requireFields(std::string_view document, const std::vector<std::string>& names) {
  auto parsed = ParseDocument(document);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "invalid config JSON"));
  if (!parsed->is_object() && !parsed->is_null()) {
    return base::Fail(base::Wrap(
        base::Errorf("json: cannot unmarshal {} into Go value of type map[string]json.RawMessage",
                     KindOf(*parsed)),
        "invalid config JSON"));
  }
  for (const std::string& name : names) {
    if (!parsed->is_object() || !parsed->contains(name)) {
      return base::Fail(base::Errorf("missing required field {}", base::GoQuote(name)));
    }
  }
  return {};
}

void FieldDecoder::Int(const Json& value, std::string_view record, std::string_view field,
                       std::int64_t& out) {
  if (value.is_null()) return;
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return;
  }
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return;
  }
  if (value.is_binary() || value.is_number()) {
    Mismatch("number " + NumberLiteral(value), record, field, "int");
    return;
  }
  Mismatch(KindOf(value), record, field, "int");
}

void FieldDecoder::Bool(const Json& value, std::string_view record, std::string_view field,
                        bool& out) {
  if (value.is_null()) return;
  if (value.is_boolean()) {
    out = value.get<bool>();
    return;
  }
  Mismatch(value.is_binary() ? "number" : KindOf(value), record, field, "bool");
}

void FieldDecoder::Strings(const Json& value, std::string_view record, std::string_view field,
                           std::optional<std::vector<std::string>>& out) {
  if (value.is_null()) {
    out.reset();
    return;
  }
  if (!value.is_array()) {
    Mismatch(value.is_binary() ? "number" : KindOf(value), record, field, "[]string");
    return;
  }
  std::vector<std::string> items;
  for (const Json& item : value) {
    if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      // Go keeps the element's zero value (null leaves it so without complaint).
      if (!item.is_null())
        Mismatch(item.is_binary() ? "number" : KindOf(item), record, field, "string");
      items.emplace_back();
    }
  }
  out = std::move(items);
}

bool FieldDecoder::Object(const Json& value, std::string_view record, std::string_view field,
                          std::string_view type) {
  if (value.is_object()) return true;
  if (!value.is_null()) Mismatch(value.is_binary() ? "number" : KindOf(value), record, field, type);
  return false;
}

bool FieldDecoder::Top(const Json& value, std::string_view type) {
  if (value.is_object()) return true;
  if (!value.is_null() && !first_) {
    first_ = base::Errorf("json: cannot unmarshal {} into Go value of type {}",
                          value.is_binary() ? "number" : KindOf(value), type);
  }
  return false;
}

base::Result<> FieldDecoder::Result() const {
  if (first_) return base::Fail(*first_);
  return {};
}

void FieldDecoder::Mismatch(std::string_view kind, std::string_view record, std::string_view field,
                            std::string_view type) {
  if (first_) return;
  if (record.empty()) {
    first_ = base::Errorf("json: cannot unmarshal {} into Go value of type {}", kind, type);
  } else {
    first_ = base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kind,
                          record, field, type);
  }
}

std::string FieldPath(std::string_view parent, std::string_view member) {
  if (parent.empty()) return std::string(member);
  return std::string(parent) + "." + std::string(member);
}

}  // namespace belmoric::agent_config
