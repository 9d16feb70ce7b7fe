// The readers of the two settings files and the value and key forms of the main file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/config/main_file.h"
#include "internal/config/override_file.h"
#include "internal/config/unquote.h"

namespace belmoric::config {
namespace {

using base::testing::TempDir;

// Writes the main file, and the override file when a text is given, then loads them and reads one
// key. Only the main file's path is passed on, so the override file has to be found through its
// fixed name in the same directory. A failed load is recorded but does not stop the caller, which
// still gets whatever the key holds. Later checks can call Get directly, since the loaded settings
// stay in place after this returns.
std::optional<Value> LoadFiles(const TempDir& dir, const std::string& main,
                               const std::optional<std::string>& override_text,
                               std::string_view key) {
  dir.Write("belmoric.conf", main);
  if (override_text) dir.Write("belmoric-settings.conf", *override_text);
  EXPECT_TRUE(LoadAgent(dir.File("belmoric.conf")));
  return Get(key);
}

TEST(MainFileTest, LinesBecomeTextValues) {
  TempDir dir;
  // The text mixes both line endings and has no line feed after its last line, so that the final
  // setting also proves that an unterminated line is read.
  dir.Write("belmoric.conf",
            "# comment = ignored\r\n"
            "; also = ignored\n"
            "agent.plugin_dir = /opt/plugins\r\n"
            "[section]\n"
            "url = https://host/?a=b&c=d\n"
            "note = value # not a comment\n"
            "no equals sign here\n"
            "   spaced.key\t=\t  spaced value  \n"
            "empty =\n"
            "UEM_HOST = backend.example.invalid\n"
            "UEM_DEPLOYMENT_KEY = \"quoted key\"\n"
            "uem_host = lower-case is no alias\n"
            "twice = first\n"
            "Twice = second\n"
            "agent.heartbeat_interval_seconds = 45");
  ASSERT_TRUE(LoadAgent(dir.File("belmoric.conf")));
  // A section header adds no prefix, so "url" is found and "section.url" is not. Only the first
  // equals sign splits a line, which keeps "b&c=d" in the address, and a "#" after a value belongs
  // to the value. "Twice" replaces "twice" because keys ignore case, yet the alias UEM_HOST is
  // recognised in capitals only. Numbers stay text: "45", not 45.
  const std::vector<std::pair<std::string, std::optional<Value>>> expected = {
      {"agent.plugin_dir", "/opt/plugins"},
      {"url", "https://host/?a=b&c=d"},
      {"section.url", std::nullopt},
      {"note", "value # not a comment"},
      {"spaced.key", "spaced value"},
      {"empty", ""},
      {"api_gateway.uem_host", "backend.example.invalid"},
      {"api_gateway.uem_deployment_key", "quoted key"},
      {"uem_host", "lower-case is no alias"},
      {"twice", "second"},
      {"agent.heartbeat_interval_seconds", "45"},
      {"# comment", std::nullopt},
      {"no equals sign here", std::nullopt},
  };
  for (const auto& [key, value] : expected)
    EXPECT_EQ(Get(key), value) << key;
}

TEST(MainFileTest, LineLengthLimitCountsTheLineEnd) {
  TempDir dir;
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string prefix = "k = ";
  // The prefix is part of the count, so the first case has 65535 bytes plus a line feed, exactly
  // 65536. The second shows that a missing line feed is counted all the same. With "\r\n" two
  // bytes go to the line end: 65534 + 2 fits and 65535 + 2 does not.
  for (const Case& c : std::vector<Case>{
           {prefix + std::string(65535 - prefix.size(), 'x') + "\n", true},
           {prefix + std::string(65535 - prefix.size(), 'x'), true},
           {prefix + std::string(65536 - prefix.size(), 'x') + "\n", false},
           {prefix + std::string(65536 - prefix.size(), 'x'), false},
           {prefix + std::string(65534 - prefix.size(), 'x') + "\r\n", true},
           {prefix + std::string(65535 - prefix.size(), 'x') + "\r\n", false},
       }) {
    dir.Write("belmoric.conf", c.text);
    EXPECT_EQ(LoadAgent(dir.File("belmoric.conf")).has_value(), c.ok) << c.text.size();
  }
}

TEST(MainFileTest, UnquotingFollowsQuotedLiteralRules) {
  struct Case {
    std::string text;
    std::optional<std::string> content;
  };
  // Single quotes hold exactly one character, so a quoted path fails there while 'x' passes, and
  // an escaped single quote is valid only between them. Escapes must name a value that exists:
  // octal 400 is 256, above one byte, and d800 is half of a surrogate pair. The escape \xff gives
  // that raw byte, whereas an invalid byte written directly becomes the replacement character EF
  // BF BD. Backquoted text keeps its backslashes but loses carriage returns. Anything after the
  // closing quote, even a space, rejects the whole text.
  for (const Case& c : std::vector<Case>{
           {R"("/opt/plugins")", "/opt/plugins"},
           {R"('/opt/plugins')", std::nullopt},
           {R"('x')", "x"},
           {R"('\n')", "\n"},
           {R"('')", std::nullopt},
           {R"('\'')", "'"},
           {R"('"')", "\""},
           {R"("a\tb\\c\"d")", "a\tb\\c\"d"},
           {R"("\a\b\f\n\r\v")", "\a\b\f\n\r\v"},
           {R"("\101\x42\u00e9\U0001F600")", "AB\xC3\xA9\xF0\x9F\x98\x80"},
           {R"("\xff")", "\xff"},
           {R"("\400")", std::nullopt},
           {R"("\ud800")", std::nullopt},
           {R"("\'")", std::nullopt},
           {R"("\q")", std::nullopt},
           {R"("unterminated)", std::nullopt},
           {R"("a"b")", std::nullopt},
           {R"("a" )", std::nullopt},
           {"\"line\nbreak\"", std::nullopt},
           {"\"invalid \xff byte\"", "invalid \xEF\xBF\xBD byte"},
           {"`raw \\n text`", "raw \\n text"},
           {"`carriage\r\nreturn`", "carriage\nreturn"},
           {"`a`b`", std::nullopt},
           {"\"", std::nullopt},
           {"plain", std::nullopt},
       }) {
    EXPECT_EQ(UnquoteLiteral(c.text), c.content) << c.text;
  }
}

TEST(MainFileTest, KeyValidation) {
  struct Case {
    std::string key;
    std::string error;  // empty: accepted
  };
  // Capitals and empty parts, as in "a..b.", are accepted. The character check outranks the check
  // of the first letter: "-agent" is reported for its '-', while "1agent" breaks only the rule on
  // the start. In the messages each quote mark is escaped only inside its own kind of quotes, and
  // a character of two bytes is reported whole.
  for (const Case& c : std::vector<Case>{
           {"agent.plugin_dir", ""},
           {"Agent.Plugin_Dir", ""},
           {"api_gateway.UEM_HOST", ""},
           {"a..b.", ""},
           {"", "empty config key"},
           {"agent-x", "invalid config key \"agent-x\": contains invalid character '-'"},
           {"-agent", "invalid config key \"-agent\": contains invalid character '-'"},
           {"1agent", "invalid config key \"1agent\": must start with a lowercase letter"},
           {"_agent", "invalid config key \"_agent\": must start with a lowercase letter"},
           {"agent key", "invalid config key \"agent key\": contains invalid character ' '"},
           {"a'b", "invalid config key \"a'b\": contains invalid character '\\''"},
           {"a\"b", "invalid config key \"a\\\"b\": contains invalid character '\"'"},
           {"caf\xC3\xA9",
            "invalid config key \"caf\xC3\xA9\": contains invalid character '\xC3\xA9'"},
       }) {
    auto result = validateConfigKey(c.key);
    EXPECT_EQ(result ? "" : result.error().Message(), c.error) << c.key;
  }
}

// The way back from store key to file key: the aliased keys lose their section and become upper
// case, whatever case they came in. Without the section, "uem_host" is an ordinary key and is
// merely lower-cased.
TEST(MainFileTest, StoreKeysMapToFileKeys) {
  EXPECT_EQ(fileKeyForStoreKey("api_gateway.UEM_HOST"), "UEM_HOST");
  EXPECT_EQ(fileKeyForStoreKey("api_gateway.uem_deployment_key"), "UEM_DEPLOYMENT_KEY");
  EXPECT_EQ(fileKeyForStoreKey("Agent.Plugin_Dir"), "agent.plugin_dir");
  EXPECT_EQ(fileKeyForStoreKey("uem_host"), "uem_host");
}

TEST(OverrideFileTest, TablesBecomeDottedKeysAndArraysStayWhole) {
  TempDir dir;
  // The outer single quotes are TOML's own, so these values reach the reader with double quotes
  // still inside them, which tells apart the places where a second unquoting happens.
  const std::string toml = R"(top = "level"
[Agent]
Heartbeat_Interval_Seconds = 50
plugin_dir = '"/quoted/twice"'
plugins = ["database", '"kept"']
ratio = 0.25
enabled = true
since = 2024-05-01

[agent.nested.deeper]
key = "v"

[empty]

[[logging.outputs]]
type = "stderr"
Level = '"inner"'
)";
  ASSERT_TRUE(LoadFiles(dir, "", toml, "top"));
  // A plain string loses its inner quotes, but strings inside a list keep theirs. Table and key
  // names are lower-cased, except within a list of tables, where "Level" keeps its capital because
  // the list is one value. The date arrives as text, and a table without entries leaves no key
  // behind.
  const std::vector<std::pair<std::string, std::optional<Value>>> expected = {
      {"top", "level"},
      {"agent.heartbeat_interval_seconds", 50},
      {"agent.plugin_dir", "/quoted/twice"},
      {"agent.plugins", Value::array({"database", "\"kept\""})},
      {"agent.ratio", 0.25},
      {"agent.enabled", true},
      {"agent.since", "2024-05-01"},
      {"agent.nested.deeper.key", "v"},
      {"empty", std::nullopt},
      {"logging.outputs", Value::array({{{"type", "stderr"}, {"Level", "\"inner\""}}})},
  };
  for (const auto& [key, value] : expected)
    EXPECT_EQ(Get(key), value) << key;
}

TEST(OverrideFileTest, ValueForms) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Text is written bare only when it has the form of a boolean, a 64-bit integer or a decimal
  // number; otherwise it is quoted and stays text. 9223372036854775807 is the largest such
  // integer, so one more is quoted. The forms "1_000" and "inf" are quoted too, although TOML
  // would read them as numbers. A tab stays as it is, while other control characters are escaped.
  // The last case gives its length, 7, because the text would otherwise end at the NUL after
  // "nul".
  for (const Case& c : std::vector<Case>{
           {"true", "true"},
           {"false", "false"},
           {"True", "\"True\""},
           {"debug", "\"debug\""},
           {"42", "42"},
           {"-7", "-7"},
           {"+7", "+7"},
           {"0", "0"},
           {"007", "\"007\""},
           {"9223372036854775807", "9223372036854775807"},
           {"9223372036854775808", "\"9223372036854775808\""},
           {"1.5", "1.5"},
           {"-0.5e-3", "-0.5e-3"},
           {"1e5", "1e5"},
           {"1.", "\"1.\""},
           {".5", "\".5\""},
           {"01.5", "\"01.5\""},
           {"1_000", "\"1_000\""},
           {"inf", "\"inf\""},
           {"", "\"\""},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"tab\there", "\"tab\there\""},
           {std::string("nul\0x\x1f\x7f", 7), R"("nul\u0000x\u001f\u007f")"},
       }) {
    EXPECT_EQ(formatTOMLValue(c.value), c.written) << c.value;
  }
}

}  // namespace
}  // namespace belmoric::config
