/*
 * Turns a JSON value into text in one recursive walk. AppendFormatV picks a branch by the value's
 * type, writes scalars directly and calls itself for the elements of arrays and objects, all onto
 * the end of one string. The FormatV for JSON starts that walk on an empty string, while those for
 * text lists and maps build the same bracketed shapes themselves. Nothing is quoted or escaped, so
 * different values can share a text: ["a b"] and ["a", "b"] both give [a b].
 */
#include "internal/base/format_v.h"

#include <fmt/format.h>

#include "internal/base/go_float.h"

namespace belmoric::base {

void AppendFormatV(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      return;
    // Kept apart from the signed case because a value above 2^63-1 does not fit in an int64_t.
    case nlohmann::json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendFloatG(out, value.get<double>());
      return;
    case nlohmann::json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::binary:
      // A byte slice prints as a list of its byte values.
      out += '[';
      for (size_t i = 0; i < value.get_binary().size(); ++i) {
        if (i > 0) out += ' ';
        fmt::format_to(std::back_inserter(out), "{}", value.get_binary()[i]);
      }
      out += ']';
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        // The space goes before every element but the first, so an empty array gives [] and an
        // empty last string still leaves its space: ["a", ""] gives [a ].
        if (!first) out += ' ';
        first = false;
        AppendFormatV(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps object members in a std::map, so iteration is already in byte
      // order of the keys.
      out += "map[";
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendFormatV(out, element);
      }
      out += ']';
      return;
    }
  }
}

std::string FormatV(const nlohmann::json& value) {
  std::string out;
  AppendFormatV(out, value);
  return out;
}

std::string FormatV(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i];
  }
  out += ']';
  return out;
}

// The keys come out sorted because std::map iterates in key order.
std::string FormatV(const std::map<std::string, std::string>& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

}  // namespace belmoric::base
