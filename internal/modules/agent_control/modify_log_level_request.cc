#include "internal/modules/agent_control/modify_log_level_request.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/gojson.h"

namespace belmoric::agent_control {

namespace {

using nlohmann::json;

const char* KindOf(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The member for a field: the one with exactly its name, else the last one whose name differs
// only in case.
const json* Member(const json& object, std::string_view field) {
  if (auto exact = object.find(std::string(field)); exact != object.end()) return &*exact;
  const json* found = nullptr;
  for (const auto& [name, value] : object.items()) {
    if (SameIgnoringCase(name, field)) found = &value;
  }
  return found;
}

base::Error Mismatch(const json& value, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", KindOf(value),
                      field, type);
}

base::Result<> ReadString(const json& object, std::string_view record, std::string_view field,
                          std::string& out) {
  const json* value = Member(object, field);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) {
    return base::Fail(Mismatch(*value, fmt::format("{}.{}", record, field), "string"));
  }
  out = value->get<std::string>();
  return {};
}

}  // namespace

base::Result<ModifyLogLevelRequest> decodeModifyLogLevelRequest(std::string_view payload) {
  auto document = base::gojson::Decode(payload);
  if (!document) return base::Fail(document.error());
  ModifyLogLevelRequest request;
  if (document->is_null()) return request;
  if (!document->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into Go value of type {}",
                                   KindOf(*document), "agent_control.ModifyLogLevelRequest"));
  }
  if (auto read =
          ReadString(*document, "ModifyLogLevelRequest", "global_level", request.global_level);
      !read) {
    return base::Fail(read.error());
  }
  const json* entries = Member(*document, "component_log_levels");
  if (entries == nullptr || entries->is_null()) return request;
  if (!entries->is_array()) {
    return base::Fail(Mismatch(*entries, "ModifyLogLevelRequest.component_log_levels",
                               "[]agent_control.ComponentLogLevelRequest"));
  }
  for (const json& entry : *entries) {
    ComponentLogLevelRequest component;
    if (!entry.is_null()) {
      if (!entry.is_object()) {
        return base::Fail(Mismatch(entry, "ModifyLogLevelRequest.component_log_levels",
                                   "agent_control.ComponentLogLevelRequest"));
      }
      for (auto [field, out] :
           {std::pair{"level", &component.level}, std::pair{"component", &component.component}}) {
        if (auto read =
                ReadString(entry, "ModifyLogLevelRequest.component_log_levels", field, *out);
            !read) {
          return base::Fail(read.error());
        }
      }
    }
    request.component_log_levels.push_back(std::move(component));
  }
  return request;
}

}  // namespace belmoric::agent_control
