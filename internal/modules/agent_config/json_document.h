#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

// Documents of the agent's configuration types read into records the way the Go decoder fills
// typed structs: members matched by exact name in document order, unknown members ignored, null
// leaving a field as it was (a list becomes empty), and a value of the wrong kind recorded as the
// first mismatch while the rest is still read.
namespace belmoric::agent_config {

// Members keep their document order, so the first mismatch is the one the document shows first.
using Json = nlohmann::ordered_json;

// Parses a JSON text. Syntax errors carry the Go decoder's texts. A number written with a fraction
// or an exponent, or too large for an integer, is held as a binary value with its literal text (no
// JSON text yields binary values), so that integer fields can refuse it and name it as written.
base::Result<Json> ParseDocument(std::string_view text);

// The document must be an object having every listed member at top level (null counts as
// present; the literal null has no members): "invalid config JSON: %w" or
// "missing required field %q".
base::Result<> requireFields(std::string_view document, const std::vector<std::string>& names);

// Fills fields of one record, keeping the first kind mismatch. `record` is the Go type name of the
// innermost struct; `field` the dotted path of member names from the document's top.
class FieldDecoder {
 public:
  void Int(const Json& value, std::string_view record, std::string_view field, std::int64_t& out);
  void Bool(const Json& value, std::string_view record, std::string_view field, bool& out);
  // A list of strings; null becomes an absent list.
  void Strings(const Json& value, std::string_view record, std::string_view field,
               std::optional<std::vector<std::string>>& out);
  // True when `value` is an object to read members from; null and mismatches give false (a
  // mismatch is recorded against `type`).
  bool Object(const Json& value, std::string_view record, std::string_view field,
              std::string_view type);
  // The whole document must be an object (or null) of Go type `type`.
  bool Top(const Json& value, std::string_view type);

  base::Result<> Result() const;

 private:
  void Mismatch(std::string_view kind, std::string_view record, std::string_view field,
                std::string_view type);

  std::optional<base::Error> first_;
};

// The Go name of a member path: "sleep" + "stop_plugins" -> "sleep.stop_plugins".
std::string FieldPath(std::string_view parent, std::string_view member);

}  // namespace belmoric::agent_config
