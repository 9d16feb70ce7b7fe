/*
 * Turns a loosely typed Value into the integer, duration, flag or list that a setting needs. Each
 * read first tries the native kind, then text if the caller's TextAs allows it, and otherwise
 * returns an UnusableSetting. WrongKind and Unparsable build that error, so callers can word a
 * warning without looking at the value again. No default is applied here; that is left to the
 * caller.
 */
#include "internal/config/setting_values.h"

#include <limits>
#include <utility>

#include "internal/base/file_path.h"
#include "internal/base/go_parse.h"
#include "internal/base/go_strings.h"
#include "internal/base/saturating_duration.h"

namespace belmoric::config {
namespace {

// Shows only the name of the kind, not the value itself.
std::unexpected<UnusableSetting> WrongKind(SettingKind kind, const Value& value) {
  return std::unexpected(UnusableSetting{kind, false, std::string(KindName(value))});
}

std::unexpected<UnusableSetting> Unparsable(SettingKind kind, std::string_view text) {
  return std::unexpected(UnusableSetting{kind, true, std::string(text)});
}

SettingRead<std::int64_t> ReadInteger(const Value& value, TextAs text, SettingKind kind) {
  // Has to come before is_number_integer, which is true for unsigned numbers as well. Without the
  // range check 9223372036854775808 would wrap to a negative number.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Unparsable(kind, value.dump());
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string() || text == TextAs::kWrongKind) return WrongKind(kind, value);
  const std::string& spelled = value.get_ref<const std::string&>();
  // The leading-integer read gets the text untrimmed, the other one needs the whole trimmed text
  // to be a number. "7abc" is 7 for the first and unparsable for the second.
  auto parsed = text == TextAs::kLeadingInteger ? base::SscanfD(spelled)
                                                : base::GoParseInt(base::TrimSpace(spelled));
  // The error carries the text as it was given, blanks included.
  if (!parsed) return Unparsable(kind, spelled);
  return *parsed;
}

}  // namespace

SettingRead<std::int64_t> IntegerSetting(const Value& value, TextAs text) {
  return ReadInteger(value, text, SettingKind::kInteger);
}

SettingRead<std::chrono::nanoseconds> SecondsSetting(const Value& value, TextAs text) {
  // Passing kSeconds marks a failure as one of a duration, although the parsing is the same as for
  // integers.
  auto seconds = ReadInteger(value, text, SettingKind::kSeconds);
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  return base::SaturatingSeconds(*seconds);
}

SettingRead<bool> BoolSetting(const Value& value, TextAs text) {
  if (value.is_boolean()) return value.get<bool>();
  // The leading-integer mode has no meaning for a flag, so text is refused there too.
  if (!value.is_string() || text != TextAs::kValue) return WrongKind(SettingKind::kBool, value);
  const std::string& spelled = value.get_ref<const std::string&>();
  auto parsed = base::GoParseBool(base::TrimSpace(spelled));
  if (!parsed) return Unparsable(SettingKind::kBool, spelled);
  return *parsed;
}

SettingRead<std::vector<std::string>> StringListSetting(const Value& value, TextAs text) {
  std::vector<std::string> items;
  if (value.is_array()) {
    for (const Value& item : value) {
      // Items of another kind are dropped without an error, so ["a", 7] reads as one item.
      if (item.is_string()) items.push_back(item.get<std::string>());
    }
    return items;
  }
  if (!value.is_string() || text != TextAs::kValue) {
    return WrongKind(SettingKind::kStringList, value);
  }
  std::string_view rest = value.get_ref<const std::string&>();
  // Without this the loop would return one empty item for empty text.
  if (rest.empty()) return items;
  for (;;) {
    const auto comma = rest.find(',');
    // With no comma left, substr(0, npos) takes the remainder as the last item. " a ,, b" gives
    // "a", "" and "b": empty parts are kept.
    items.emplace_back(base::TrimSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    rest.remove_prefix(comma + 1);
  }
}

std::string_view KindName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    // Signed and unsigned are one kind to the user; the difference lies only in how the JSON
    // library stores them.
    case Value::value_t::number_unsigned:
      return "int";
    case Value::value_t::number_float:
      return "float";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "list";
    case Value::value_t::object:
      return "section";
    default:
      return "unknown";
  }
}

std::string DataDirectoryOf(std::string_view db_file_path) {
  // Empty input is answered without PathDir, so that an unset database path stays recognisable as
  // empty.
  return db_file_path.empty() ? "" : base::PathDir(db_file_path);
}

}  // namespace belmoric::config
