#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace belmoric::base {

// The default text ("%v") of a dynamic value, as the Go formatting rules print a value decoded
// into generic types: null "<nil>", booleans "true"/"false", integers in decimal, floats in the
// 'g' form (FormatFloatV), strings as they are, lists "[a b]" and maps "map[k:v]" with the keys
// in byte order.
std::string FormatV(const nlohmann::json& value);
void AppendFormatV(std::string& out, const nlohmann::json& value);

// The same for lists and maps of text.
std::string FormatV(const std::vector<std::string>& values);
std::string FormatV(const std::map<std::string, std::string>& values);

}  // namespace belmoric::base
