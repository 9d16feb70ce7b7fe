#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/key_store.h"

// Typed reads of a setting's value, for every reader of settings: the files, the configuration
// service's text and the agent-config requests all hand over values that may be of another kind
// than the setting's.
namespace belmoric::config {

// What a setting is read as.
enum class SettingKind { kInteger, kSeconds, kBool, kStringList };

// How a value that is text is read where a number, a flag or a list is asked for.
enum class TextAs {
  kValue,           // the whole text, trimmed, spells the value ("12", "true", "a, b")
  kLeadingInteger,  // the integer at the front of the text, the rest ignored ("7abc" is 7)
  kWrongKind,       // text is a value of another kind, as in a typed request
};

// Why a value cannot be read as `kind`: either text that spells no such value, or a value of
// another kind. `shown` is the text, or the name of the value's kind (KindName).
struct UnusableSetting {
  SettingKind kind;
  bool unparsable_text = false;
  std::string shown;
};

template <class T>
using SettingRead = std::expected<T, UnusableSetting>;

// An integer in the 64-bit signed range, or text read as `text` says. A fraction is refused; an
// integer beyond the range is unparsable, shown as its digits.
SettingRead<std::int64_t> IntegerSetting(const Value& value, TextAs text = TextAs::kValue);

// As IntegerSetting, a count of seconds; beyond what the clock holds it is the longest duration
// there is (or the shortest), never a wrapped one.
SettingRead<std::chrono::nanoseconds> SecondsSetting(const Value& value,
                                                     TextAs text = TextAs::kValue);

// A boolean, or text spelling one ("1", "t", "TRUE", "false", ...) when text is read as a value.
SettingRead<bool> BoolSetting(const Value& value, TextAs text = TextAs::kValue);

// The text items of a list, others passed over; or, when text is read as a value, the text split
// at its commas, each part trimmed ("" is the empty list).
SettingRead<std::vector<std::string>> StringListSetting(const Value& value,
                                                        TextAs text = TextAs::kValue);

// The name of a value's kind, as the warning for a value of the wrong kind shows it.
std::string_view KindName(const Value& value);

// The agent's data directory, where it keeps its own records beside the database file (the ledger
// of plugin process groups, the host transition receipts, the pending schedule state, the lock of
// the directory), for the value of "database.db_file_path": the file's directory; empty when no
// database path is set.
std::string DataDirectoryOf(std::string_view db_file_path);

}  // namespace belmoric::config
