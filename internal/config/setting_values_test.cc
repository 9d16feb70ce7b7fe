/*
 * Checks the typed reads of setting values and the warnings logged for values that cannot be used.
 * The read tests are tables: each row holds a value, a way of reading text and the expected
 * outcome, which Outcome flattens into one string so that successes and both kinds of failure
 * compare alike. The warning test feeds real errors from those reads to WarnUnusableSetting and
 * compares the recorded log lines in full.
 */
#include "internal/config/setting_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>

#include "internal/config/setting_warning.h"
#include "internal/logging/logger.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"

namespace belmoric::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A read's outcome as one comparable text: the value, or what was unusable and how.
template <class T>
std::string Outcome(const SettingRead<T>& read) {
  // The prefix tells the two failures apart: text that spells no value is "unparsable", a value of
  // another kind is "wrong kind".
  if (!read) {
    return (read.error().unparsable_text ? "unparsable " : "wrong kind ") + read.error().shown;
  }
  // The branches must be chosen at compile time, since std::to_string does not compile for a
  // vector. The bool branch gives "true" where to_string would give "1".
  if constexpr (std::is_same_v<T, bool>) {
    return *read ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // The "|" between items makes an empty one in the middle visible: "a", "" and "b" become
    // "[a||b]".
    std::string joined = "[";
    for (const std::string& item : *read)
      joined += (joined.size() > 1 ? "|" : "") + item;
    return joined + "]";
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    // Printed as raw nanoseconds so that a clamped value shows its exact limit.
    return std::to_string(read->count()) + "ns";
  } else {
    return std::to_string(*read);
  }
}

// The field text says how a textual value is to be read and has no effect on native kinds; want is
// the string Outcome should return.
struct Case {
  Value value;
  TextAs text;
  std::string want;
};

TEST(SettingValuesTest, Integers) {
  // The rows cover both sides of the upper limit, as a number and as text: 9223372036854775807 is
  // read, one more is unparsable. The row of -45 with kWrongKind shows that this mode refuses text
  // only. For empty text the expected string ends in a blank, as nothing follows the prefix.
  const Case cases[] = {
      {Value(45), TextAs::kValue, "45"},
      {Value(-45), TextAs::kWrongKind, "-45"},
      {Value(std::numeric_limits<std::int64_t>::max()), TextAs::kValue, "9223372036854775807"},
      {Value(std::uint64_t{9223372036854775808u}), TextAs::kValue,
       "unparsable 9223372036854775808"},
      {Value(2.5), TextAs::kValue, "wrong kind float"},
      {Value(true), TextAs::kValue, "wrong kind bool"},
      {Value(), TextAs::kValue, "wrong kind null"},
      {Value::array({1}), TextAs::kValue, "wrong kind list"},
      {Value::object({{"a", 1}}), TextAs::kValue, "wrong kind section"},
      {Value("\t-7\n"), TextAs::kValue, "-7"},
      {Value("+8"), TextAs::kValue, "8"},
      {Value("9223372036854775808"), TextAs::kValue, "unparsable 9223372036854775808"},
      {Value("7abc"), TextAs::kValue, "unparsable 7abc"},
      {Value("1e3"), TextAs::kValue, "unparsable 1e3"},
      {Value(""), TextAs::kValue, "unparsable "},
      {Value("7abc"), TextAs::kLeadingInteger, "7"},
      {Value(" 45.9"), TextAs::kLeadingInteger, "45"},
      {Value("many"), TextAs::kLeadingInteger, "unparsable many"},
      {Value(""), TextAs::kLeadingInteger, "unparsable "},
      {Value("12"), TextAs::kWrongKind, "wrong kind string"},
  };
  for (const Case& c : cases) {
    // The mode belongs in the trace because the same value appears under several modes, such as
    // "7abc", which is 7 in one and unparsable in another.
    SCOPED_TRACE(c.value.dump() + " as " + std::to_string(static_cast<int>(c.text)));
    EXPECT_EQ(Outcome(IntegerSetting(c.value, c.text)), c.want);
  }
}

TEST(SettingValuesTest, SecondsSaturateInsteadOfWrapping) {
  // The limit lies between two neighbouring seconds. 9223372036 s is 9223372036000000000 ns and
  // still fits; 9223372037 s would exceed 9223372036854775807 ns, so it becomes exactly that
  // number. The smallest integer is clamped to the other end in the same way.
  const Case cases[] = {
      {Value(90), TextAs::kValue, "90000000000ns"},
      {Value(-2), TextAs::kValue, "-2000000000ns"},
      {Value("45abc"), TextAs::kLeadingInteger, "45000000000ns"},
      {Value(9223372036), TextAs::kValue, "9223372036000000000ns"},
      {Value(9223372037), TextAs::kValue, "9223372036854775807ns"},
      {Value(std::numeric_limits<std::int64_t>::min()), TextAs::kValue, "-9223372036854775808ns"},
      {Value("soon"), TextAs::kValue, "unparsable soon"},
      {Value(1.5), TextAs::kValue, "wrong kind float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto read = SecondsSetting(c.value, c.text);
    EXPECT_EQ(Outcome(read), c.want);
    // error() may be called only on a failed read, hence the guard. The kind must be kSeconds and
    // not kInteger, since it selects the wording of the warning.
    if (!read) {
      EXPECT_EQ(read.error().kind, SettingKind::kSeconds);
    }
  }
}

TEST(SettingValuesTest, Booleans) {
  // Surrounding blanks are trimmed, but only certain spellings count: " True " and "FALSE" are
  // read, "tRUE" and "yes" are not. The text "1" is a flag while the number 1 is a value of the
  // wrong kind.
  const Case cases[] = {
      {Value(true), TextAs::kValue, "true"},
      {Value(false), TextAs::kWrongKind, "false"},
      {Value(" True "), TextAs::kValue, "true"},
      {Value("1"), TextAs::kValue, "true"},
      {Value("f"), TextAs::kValue, "false"},
      {Value("FALSE"), TextAs::kValue, "false"},
      {Value("yes"), TextAs::kValue, "unparsable yes"},
      {Value("tRUE"), TextAs::kValue, "unparsable tRUE"},
      {Value("true"), TextAs::kWrongKind, "wrong kind string"},
      {Value("true"), TextAs::kLeadingInteger, "wrong kind string"},
      {Value(1), TextAs::kValue, "wrong kind int"},
      {Value::array({true}), TextAs::kValue, "wrong kind list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Outcome(BoolSetting(c.value, c.text)), c.want);
  }
}

TEST(SettingValuesTest, StringLists) {
  // A native list is read even with kWrongKind, and its items 7 and true are passed over without
  // failing the read. The same names as comma-separated text are accepted with kValue only.
  const Case cases[] = {
      {Value::array({"database", "api-gateway"}), TextAs::kWrongKind, "[database|api-gateway]"},
      {Value::array({"database", 7, true, "auditor"}), TextAs::kValue, "[database|auditor]"},
      {Value::array(), TextAs::kValue, "[]"},
      {Value("database, api-gateway"), TextAs::kValue, "[database|api-gateway]"},
      {Value(" a ,, b"), TextAs::kValue, "[a||b]"},
      {Value(""), TextAs::kValue, "[]"},
      {Value("database, api-gateway"), TextAs::kWrongKind, "wrong kind string"},
      {Value(42), TextAs::kValue, "wrong kind int"},
      {Value(2.5), TextAs::kValue, "wrong kind float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Outcome(StringListSetting(c.value, c.text)), c.want);
  }
}

// One record as "message key=value ...".
std::vector<std::string> Flattened(const logging::testing::RecordingHandler& handler) {
  // Keeps the attributes in the order of the record, so the expected lines below fix their order
  // as well.
  std::vector<std::string> lines;
  for (const logging::Record& record : handler.Records()) {
    std::string line = record.message;
    for (const std::string& attr : logging::testing::AttrTexts(record))
      line += " " + attr;
    lines.push_back(line);
  }
  return lines;
}

TEST(SettingWarningTest, TheOneWarningNamesTheKeyAndWhatWasUnusable) {
  // The handler is shared: the logger writes to it while the test keeps its own pointer to read
  // the records afterwards.
  auto records = std::make_shared<logging::testing::RecordingHandler>();
  const logging::Logger logger(records);
  // Each value is picked so that its read fails, because error() on a successful read is
  // undefined. The three cover text that is no integer, a number where a list is needed, and text
  // that is no duration.
  WarnUnusableSetting(logger, "agent.mute_attrs", IntegerSetting(Value("abc")).error());
  WarnUnusableSetting(logger, "agent.plugins", StringListSetting(Value(3)).error());
  WarnUnusableSetting(logger, "agent.grace", SecondsSetting(Value("later")).error());
  // ElementsAre also requires exactly one record per call, in call order. Unparsable text appears
  // as value=abc, a wrong kind as type=int, and the key is given under both key and setting.
  EXPECT_THAT(Flattened(*records),
              ElementsAre("config value is not a valid integer; default retained "
                          "reason=configured value could not be parsed as an integer "
                          "action=set the configuration key to a valid integer "
                          "key=agent.mute_attrs value=abc setting=agent.mute_attrs",
                          "config value has unexpected type for list field, keeping default "
                          "reason=configured value type is not supported for a list field "
                          "action=set the configuration key to a list or comma-separated string "
                          "key=agent.plugins type=int setting=agent.plugins",
                          "config value is not a valid duration; default retained "
                          "reason=configured value could not be parsed as a duration "
                          "action=set the configuration key to a whole number of seconds "
                          "key=agent.grace value=later setting=agent.grace"));
}

}  // namespace
}  // namespace belmoric::config
