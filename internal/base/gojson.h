#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

// The JSON that the system writes, in the form of the Go encoder: no white space, "<" ">" "&"
// and U+2028/U+2029 escaped, \b \f \n \r \t as short escapes and other controls as \u00xx, bytes
// that are not UTF-8 as \ufffd, floats with the fewest digits (plain when 1e-6 <= |x| < 1e21,
// otherwise "1e-7", "1e+21"). Objects of a fixed shape are written member by member with Writer,
// in the order their fields are declared; dynamic maps are written with their keys in byte order.
namespace belmoric::base::gojson {

// A JSON string (with its quotes) for `text`.
void AppendString(std::string& out, std::string_view text);

// A JSON number for `value`; NaN and the infinities have no JSON form and fail with
// "json: unsupported value: NaN" (or "+Inf", "-Inf"), appending nothing.
Result<> AppendFloat(std::string& out, double value);

// A streaming writer. Every call appends one token, with the commas and colons in between; the
// first misuse (a key outside an object, a value where a key is due, an unbalanced end, a NaN)
// is kept and returned by Finish, and everything after it is ignored.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  Writer& Uint(std::uint64_t value);
  Writer& Float(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // A value that is already JSON in this encoder's form, inserted as it is.
  Writer& Raw(std::string_view json);
  // A dynamic value, as Encode writes it.
  Writer& Value(const nlohmann::json& value);

  // The document, once every container is closed.
  Result<std::string> Finish() &&;

 private:
  enum class Container : std::uint8_t { kObject, kArray };

  // Comma handling before a value; false when a value is not allowed here.
  bool BeforeValue();
  void Misuse(std::string_view what);

  std::string out_;
  std::vector<Container> open_;
  bool need_comma_ = false;
  bool key_pending_ = false;
  bool has_root_ = false;
  std::optional<Error> error_;
};

// A dynamic value: members of objects in byte order of their keys, integers in decimal, floats
// as AppendFloat. Fails on NaN, infinities and binary values.
Result<std::string> Encode(const nlohmann::json& value);

// Reads one JSON text as the Go decoder reads it into generic values: every number becomes a
// double (out of range is an error, underflow reads as zero), strings have their escapes resolved
// with invalid UTF-8 and unpaired surrogate escapes turned into U+FFFD, the last of repeated keys
// wins. Strict: no byte-order mark, no comments, no trailing commas, no leading zeros, nothing
// after the value but white space, at most 10000 levels of nesting. Errors carry the Go texts,
// such as "invalid character '}' looking for beginning of value" or "unexpected end of JSON
// input".
Result<nlohmann::json> Decode(std::string_view document);

// As Decode, except that a number written as a whole number (no fraction, no exponent) that fits
// in 64 bits keeps its exact value, unsigned unless it is negative, as the Go decoder reads it
// into an integer field; other numbers are doubles as in Decode.
Result<nlohmann::json> DecodeWithExactIntegers(std::string_view document);

// Decode, then Encode: the canonical form of a JSON document, equal for documents that differ
// only in white space, member order or the spelling of numbers.
Result<std::string> Canonical(std::string_view document);

}  // namespace belmoric::base::gojson
