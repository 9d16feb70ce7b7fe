/*
 * Converts parsed JSON values into typed fields and words a misfit as the Go decoder does. The
 * field methods test the value's kind and write the output on a match; otherwise Mismatch builds
 * the error and Report stores it if the slot is still empty. Integer fields share one routine that
 * parses the literal text under given bounds. Nested readers point at the outermost reader's slot,
 * so Finish on one of them answers for the whole chain.
 */
#include "internal/base/gojson_members.h"

#include <charconv>
#include <limits>
#include <utility>

#include "internal/base/go_parse.h"

namespace belmoric::base::gojson {

namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// An empty side adds no stray dot: "sleep" and "when" give "sleep.when", "" and "when" give
// "when", and "sleep" with "" stays "sleep".
std::string JoinPath(std::string_view path, std::string_view member) {
  if (member.empty()) return std::string(path);
  if (path.empty()) return std::string(member);
  return fmt::format("{}.{}", path, member);
}

Error TypeError(UnmarshalTypeError mismatch) {
  // The text must be built before the return moves mismatch into the error's detail, since it
  // reads the same strings.
  std::string text =
      mismatch.go_struct.empty() && mismatch.field.empty()
          ? fmt::format("json: cannot unmarshal {} into Go value of type {}", mismatch.value,
                        mismatch.type)
          : fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                        mismatch.value, mismatch.go_struct, mismatch.field, mismatch.type);
  return Error::WithDetail(std::move(text), std::move(mismatch));
}

// strconv.ParseUint's reading: digits only, no sign.
std::optional<std::uint64_t> ParseUnsigned(std::string_view literal) {
  std::uint64_t value = 0;
  const char* end = literal.data() + literal.size();
  // from_chars stops at the first character it cannot use, so stop has to equal end: "1e3" yields
  // 1 but stops at "e" and is refused. A value past 64 bits sets ec.
  auto [stop, ec] = std::from_chars(literal.data(), end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

Result<> ObjectOrNull(const Document& document, std::string_view type) {
  if (document.is_object() || document.is_null()) return {};
  return Fail(TypeError({.value = std::string(KindName(document)), .type = std::string(type)}));
}

MemberReader::MemberReader(std::string_view go_struct)
    : first_(&own_first_), go_struct_(go_struct) {}

// Taking over the pointer outer.first_ makes readers at any depth share one slot; own_first_ stays
// empty in a nested reader.
MemberReader::MemberReader(MemberReader& outer, std::string_view go_struct, std::string_view member)
    : first_(outer.first_), go_struct_(go_struct), path_(JoinPath(outer.path_, member)) {}

// The result refers into object or to a static null, so object must outlive its use. find gives
// end() for a value that is no object, which then reads as a missing member.
const Document& MemberReader::Member(const Document& object, std::string_view name) {
  static const Document kAbsent;
  auto found = object.find(name);
  return found == object.end() ? kAbsent : *found;
}

bool MemberReader::Top(const Document& document, std::string_view type) {
  if (auto object = ObjectOrNull(document, type); !object) Report(object.error());
  return document.is_object();
}

void MemberReader::String(const Document& value, std::string_view member, std::string& out) {
  if (value.is_string()) {
    out = value.get<std::string>();
  } else if (!value.is_null()) {
    Mismatch(std::string(KindName(value)), member, "string");
  }
}

void MemberReader::String(const Document& value, std::string_view member,
                          std::optional<std::string>& out) {
  if (value.is_string()) {
    out = value.get<std::string>();
  } else if (!value.is_null()) {
    Mismatch(std::string(KindName(value)), member, "string");
  }
}

void MemberReader::Bool(const Document& value, std::string_view member, bool& out) {
  if (value.is_boolean()) {
    out = value.get<bool>();
  } else if (!value.is_null()) {
    Mismatch(std::string(KindName(value)), member, "bool");
  }
}

void MemberReader::Int(const Document& value, std::string_view member, std::int64_t& out) {
  if (auto whole = Integer(value, member, "int", kInt64Min, kInt64Max)) out = *whole;
}

void MemberReader::Int64(const Document& value, std::string_view member, std::int64_t& out) {
  if (auto whole = Integer(value, member, "int64", kInt64Min, kInt64Max)) out = *whole;
}

void MemberReader::Uint32(const Document& value, std::string_view member, std::uint32_t& out) {
  // The lower bound 0 sends Integer down its unsigned branch, and the upper bound keeps the
  // narrowing cast exact.
  if (auto whole = Integer(value, member, "uint32", 0, std::numeric_limits<std::uint32_t>::max())) {
    out = static_cast<std::uint32_t>(*whole);
  }
}

void MemberReader::Strings(const Document& value, std::string_view member,
                           std::vector<std::string>& out) {
  if (value.is_null()) {
    out.clear();
    return;
  }
  if (!Array(value, member, "[]string")) return;
  // A new vector of empty strings, so an element that String leaves alone reads as "" and nothing
  // of the old list shows through.
  std::vector<std::string> items(value.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    String(value[i], member, items[i]);
  out = std::move(items);
}

void MemberReader::Strings(const Document& value, std::string_view member,
                           std::optional<std::vector<std::string>>& out) {
  if (value.is_null()) {
    out.reset();
    return;
  }
  // The call below checks this again, but without the check here a value that is no array would
  // replace the optional with an empty list.
  if (!Array(value, member, "[]string")) return;
  std::vector<std::string> items;
  Strings(value, member, items);
  out = std::move(items);
}

bool MemberReader::Object(const Document& value, std::string_view member, std::string_view type) {
  if (value.is_object()) return true;
  if (!value.is_null()) Mismatch(std::string(KindName(value)), member, type);
  return false;
}

bool MemberReader::Array(const Document& value, std::string_view member, std::string_view type) {
  if (value.is_array()) return true;
  if (!value.is_null()) Mismatch(std::string(KindName(value)), member, type);
  return false;
}

void MemberReader::Report(Error error) {
  if (!*first_) *first_ = std::move(error);
}

Result<> MemberReader::Finish() const {
  // Copies the error, so Finish can be called again with the same result.
  if (*first_) return Fail(**first_);
  return {};
}

void MemberReader::Mismatch(std::string value, std::string_view member, std::string_view type) {
  if (*first_) return;
  // The field is named only inside a struct: the value of a map is named by its type alone.
  const bool in_struct = !go_struct_.empty();
  Report(TypeError({.value = std::move(value),
                    .type = std::string(type),
                    .go_struct = go_struct_,
                    .field = in_struct ? JoinPath(path_, member) : std::string()}));
}

std::optional<std::int64_t> MemberReader::Integer(const Document& value, std::string_view member,
                                                  std::string_view type, std::int64_t min,
                                                  std::int64_t max) {
  if (value.is_null()) return std::nullopt;
  const std::optional<std::string_view> literal = NumberLiteral(value);
  if (!literal) {
    Mismatch(std::string(KindName(value)), member, type);
    return std::nullopt;
  }
  std::optional<std::int64_t> whole;
  // The sign of min picks the parser: a min of 0 takes the unsigned reading, which refuses "-0".
  // That result is compared with max while still unsigned, because casting first could turn a huge
  // number negative. For uint32, 4294967296 parses but exceeds max, so whole stays empty and the
  // literal is reported.
  if (min < 0) {
    if (auto parsed = GoParseInt(*literal)) whole = *parsed;
  } else if (auto parsed = ParseUnsigned(*literal);
             parsed && *parsed <= static_cast<std::uint64_t>(max)) {
    whole = static_cast<std::int64_t>(*parsed);
  }
  if (!whole || *whole < min || *whole > max) {
    Mismatch(fmt::format("number {}", *literal), member, type);
    return std::nullopt;
  }
  return whole;
}

}  // namespace belmoric::base::gojson
