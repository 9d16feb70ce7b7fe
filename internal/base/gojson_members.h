#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

// Documents read into records the way the Go decoder fills typed structs. A document is read with
// DecodeNumberLiterals and a MemberReader takes its members into fields one by one: null leaves a
// field as it is, a value the field cannot hold leaves it too and is reported with the decoder's
// text, and reading goes on; the first report is the result, as the decoder returns the first.
namespace belmoric::base::gojson {

// A document as DecodeNumberLiterals reads it: members in document order, every number kept as
// its literal text in a binary value (JSON text holds no binary values, so nothing else reads as
// one), so that each field converts it by the rules of its own type: an int64 field keeps
// 9007199254740993 exact and refuses 1e3, which a double would round or let through.
using Document = nlohmann::ordered_json;

// Decode's syntax and texts, into a Document. Numbers are not converted, so none is out of range
// until a field reads it.
Result<Document> DecodeNumberLiterals(std::string_view document);

// The first value of `text` as Go's stream decoder reads it, which leaves what follows unread:
// an object or array ends at its closing bracket, a scalar at the white space after it.
struct FirstValue {
  Document value;
  size_t end = 0;  // the offset in `text` just past the value
};
Result<FirstValue> DecodeFirstNumberLiterals(std::string_view text);

// The literal text of a number that DecodeNumberLiterals read; nothing for any other value.
std::optional<std::string_view> NumberLiteral(const Document& value);

// The kind of a value as the decoder's type errors name it: "string", "number", "bool", "array",
// "object" or "null". A number literal is a "number".
template <class Json>
std::string_view KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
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

// The detail of every mismatch a MemberReader reports, found again with base::As, for a caller
// that names the mismatch in words of its own.
struct UnmarshalTypeError {
  // The kind of the value, or for a number that an integer field refuses "number " and the
  // literal ("number 1e3").
  std::string value{};
  // The Go type of the field ("int64", "[]string", "agent_config.PowerEventPolicy").
  std::string type{};
  // The struct whose field it is and the dotted path of member names to the field; both empty
  // for the document itself or the value of a map, which the text then names only by its type.
  std::string go_struct{};
  std::string field{};
};

// Fails with the decoder's text for a document of Go type `type` (a struct or a map) that is
// neither an object nor null: "json: cannot unmarshal array into Go value of type <type>".
Result<> ObjectOrNull(const Document& document, std::string_view type);

// Reads values into the fields of one Go struct. A reader made for a nested struct reports into
// the first report of the reader it was made from, which must outlive it.
class MemberReader {
 public:
  // The fields of `go_struct`, named "<go_struct>.<member>" in the texts: "json: cannot
  // unmarshal number into Go struct field LogLevelsConfig.global_level of type string". An empty
  // `go_struct` reads the values of a map, which the texts name by their type only: "json: cannot
  // unmarshal array into Go value of type agent_config.ClassPolicyConfig".
  explicit MemberReader(std::string_view go_struct);
  // The fields of `go_struct` held in member `member` of `outer`'s struct, named by the path
  // through it: "PowerEventPolicy.sleep.stop_plugins". An empty `member` keeps `outer`'s path, as
  // the decoder's paths name no map key.
  MemberReader(MemberReader& outer, std::string_view go_struct, std::string_view member);
  MemberReader(const MemberReader&) = delete;
  MemberReader& operator=(const MemberReader&) = delete;

  // The member `name` of `object` matched by exact name, or null when it has none (null leaves
  // every field as it is).
  static const Document& Member(const Document& object, std::string_view name);

  // The document itself, of Go type `type`: true for an object to read members from; null gives
  // false; any other kind gives false and is reported as ObjectOrNull fails.
  bool Top(const Document& document, std::string_view type);

  // `value` read as member `member` into a field of the Go type the function is named after.
  void String(const Document& value, std::string_view member, std::string& out);
  void String(const Document& value, std::string_view member, std::optional<std::string>& out);
  void Bool(const Document& value, std::string_view member, bool& out);
  // Go's int (64 bits wide), int64 and uint32: an integer literal within the type's range, as
  // strconv reads it; any other number (1.5, 1e3, 1.0, one out of range, -0 for uint32) is
  // refused and named as written.
  void Int(const Document& value, std::string_view member, std::int64_t& out);
  void Int64(const Document& value, std::string_view member, std::int64_t& out);
  void Uint32(const Document& value, std::string_view member, std::uint32_t& out);
  // A []string: null empties the list (an optional one becomes absent); an element that is no
  // string reads as "" (null silently, any other kind reported against "string").
  void Strings(const Document& value, std::string_view member, std::vector<std::string>& out);
  void Strings(const Document& value, std::string_view member,
               std::optional<std::vector<std::string>>& out);
  // A member of struct, map or slice type `type`, which the caller reads on: true when `value` is
  // an object (for Array, an array); null gives false; any other kind gives false and is reported.
  bool Object(const Document& value, std::string_view member, std::string_view type);
  bool Array(const Document& value, std::string_view member, std::string_view type);

  // Reports a fault of the caller's own (an unknown member), unless one is reported already.
  void Report(Error error);
  const std::optional<Error>& FirstError() const { return *first_; }
  // Fails with the first report.
  Result<> Finish() const;

 private:
  void Mismatch(std::string value, std::string_view member, std::string_view type);
  // The integer that `value` spells when it is an integer literal within [min, max]; anything
  // else is reported against `type` and gives nothing.
  std::optional<std::int64_t> Integer(const Document& value, std::string_view member,
                                      std::string_view type, std::int64_t min, std::int64_t max);

  std::optional<Error> own_first_;
  std::optional<Error>* const first_;
  const std::string go_struct_;
  const std::string path_;
};

}  // namespace belmoric::base::gojson
