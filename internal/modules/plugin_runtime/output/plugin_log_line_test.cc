/*
 * Checks how one line of a plugin's standard error is classified and turned into a log record. The
 * first tests cover the helpers that map level names, recognise JSON lines and spot crash output.
 * The rest feed whole lines to parsePluginLogLine and compare level, message and attributes, with
 * the attribute order checked as well, since the agent's own three come before anything taken from
 * the line. The tests share no state; each works from literal lines or from text built by Nested.
 */
#include "internal/modules/plugin_runtime/output/plugin_log_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/modules/plugin_runtime/output/testing/output_test_support.h"

namespace belmoric::plugin_runtime {
namespace {

using testing::AttrAs;
using testing::AttrKeys;
using ::testing::ElementsAre;

// Nested('[', ']', 3) gives "[[[]]]": `depth` counts every level, including the empty innermost
// one, which is what the limits below are measured in.
std::string Nested(char open, char close, std::size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

// The text is lowered but not trimmed, and must match a known name in full. So "DEBUG-4" is TRACE,
// while " error" with its leading blank, "debug-5" and "fatal" all fall back to INFO.
TEST(PluginLogLevelTest, MapsNamesInAnyCase) {
  struct Case {
    const char* text;
    logging::Level level;
  } cases[] = {
      {"trace", logging::kLevelTrace},  {"DEBUG-4", logging::kLevelTrace},
      {"debug", logging::kLevelDebug},  {"Info", logging::kLevelInfo},
      {"warn", logging::kLevelWarn},    {"WARNING", logging::kLevelWarn},
      {"error", logging::kLevelError},  {"fatal", logging::kLevelInfo},
      {"", logging::kLevelInfo},        {" error", logging::kLevelInfo},
      {"debug-5", logging::kLevelInfo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pluginLogLevel(c.text), c.level) << c.text;
  }
}

// Two conditions have to hold: the trimmed line starts with "{" and the whole of it decodes.
// "[1,2]" is valid JSON but fails the first; text after the closing brace fails the second. In the
// last two rows the enclosing object adds a level of its own, so 9999 arrays make 10000 levels,
// the most the decoder takes, and 10000 arrays make one too many.
TEST(IsJSONLogLineTest, OnlyObjectsThatDecode) {
  struct Case {
    std::string line;
    bool json;
  } cases[] = {
      {R"({"msg":"x"})", true},
      {"  \t{}  ", true},
      {R"({"a":[1,{"b":null}]})", true},
      {"", false},
      {"   ", false},
      {"[1,2]", false},
      {R"("text")", false},
      {R"({"msg":"x"} trailing)", false},
      {R"({"msg":)", false},
      {"{" + std::string("\"a\":") + Nested('[', ']', 9999) + "}", true},
      {"{" + std::string("\"a\":") + Nested('[', ']', 10000) + "}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isJSONLogLine(c.line), c.json) << c.line.substr(0, 40);
  }
}

// All shapes but "SIGQUIT: quit" count only at the very start of the line, hence the refusal of "
// panic: indented" and "my panic: later". "runtime error" lacks the dot of "runtime.". A goroutine
// header needs digits, one blank and then "[": with two blanks in a row the number is empty, and
// in "goroutine 1 running" the bracket is missing.
TEST(LooksLikeCrashDumpTest, RecognisesTheShapesOfCrashOutput) {
  struct Case {
    const char* line;
    bool crash;
  } cases[] = {
      {"\tmain.go:12 +0x1d", true},
      {"panic: runtime error: index out of range", true},
      {"fatal error: concurrent map writes", true},
      {"runtime.gopark(...)", true},
      {"created by main.main", true},
      {"[signal SIGSEGV: segmentation violation code=0x1]", true},
      {"PC=0x4 m=0 sigcode=0 SIGQUIT: quit", true},
      {"goroutine 1 [running]:", true},
      {"goroutine 1234 [chan receive, 5 minutes]:", true},
      {"goroutine x [running]:", false},
      {"goroutine 1 running", false},
      {"goroutine  [running]:", false},
      {" panic: indented", false},
      {"my panic: later", false},
      {"runtime error", false},
      {"ordinary output", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeCrashDump(c.line), c.crash) << c.line;
  }
}

TEST(ParsePluginLogLineTest, LevelMessageAndErrorAttributes) {
  // At WARN both "error" and "err" are left out of the record, while "path", an ordinary member,
  // stays.
  PluginLogRecord warn = parsePluginLogLine(
      R"({"level":"WARNING","msg":"disk slow","error":"timeout","err":"x","path":"/d"})", "db",
      "db.abc12345");
  EXPECT_EQ(warn.level, logging::kLevelWarn);
  EXPECT_EQ(warn.message, "disk slow");
  EXPECT_THAT(AttrKeys(warn.attrs), ElementsAre("component", "plugin_id", "plugin_name", "path"));
  EXPECT_EQ(AttrAs<std::string>(warn.attrs, "component"), "db");
  EXPECT_EQ(AttrAs<std::string>(warn.attrs, "plugin_id"), "db.abc12345");
  EXPECT_EQ(AttrAs<std::string>(warn.attrs, "path"), "/d");

  // At ERROR the error text is kept but the stack trace is not.
  PluginLogRecord error = parsePluginLogLine(
      R"({"level":"error","msg":"disk slow","error":"timeout","stack_trace":"s"})", "db", "id");
  EXPECT_EQ(error.level, logging::kLevelError);
  EXPECT_THAT(AttrKeys(error.attrs), ElementsAre("component", "plugin_id", "plugin_name", "error"));
  EXPECT_EQ(AttrAs<std::string>(error.attrs, "error"), "timeout");

  // At DEBUG both are kept. The level has to be known before the members are filtered, because the
  // same key is kept or left out depending on it.
  PluginLogRecord debug =
      parsePluginLogLine(R"({"level":"debug","err":"e","stack_trace":"s"})", "db", "id");
  EXPECT_THAT(AttrKeys(debug.attrs),
              ElementsAre("component", "plugin_id", "plugin_name", "err", "stack_trace"));
}

// A member of the wrong type is treated as absent: "msg":7 gives way to "message", a numeric level
// counts as "info", and a component of 3 or "" is replaced by the plugin's name.
TEST(ParsePluginLogLineTest, MessageAndComponentFallbacks) {
  struct Case {
    const char* line;
    logging::Level level;
    const char* message;
    const char* component;
  } cases[] = {
      {R"({"msg":7,"message":"from message"})", logging::kLevelInfo, "from message", "db"},
      {R"({"msg":"from msg","message":"other"})", logging::kLevelInfo, "from msg", "db"},
      {R"({"level":5,"message":null})", logging::kLevelInfo, "plugin log", "db"},
      {R"({"component":"db:cache"})", logging::kLevelInfo, "plugin log", "db:cache"},
      {R"({"component":""})", logging::kLevelInfo, "plugin log", "db"},
      {R"({"component":3})", logging::kLevelInfo, "plugin log", "db"},
      {R"({})", logging::kLevelInfo, "plugin log", "db"},
  };
  for (const auto& c : cases) {
    PluginLogRecord record = parsePluginLogLine(c.line, "db", "db.1");
    EXPECT_EQ(record.level, c.level) << c.line;
    EXPECT_EQ(record.message, c.message) << c.line;
    // Exactly three keys: the members already used for level, message and component must not turn
    // up again as attributes, not even when their value was unusable.
    EXPECT_THAT(AttrKeys(record.attrs), ElementsAre("component", "plugin_id", "plugin_name"))
        << c.line;
    EXPECT_EQ(AttrAs<std::string>(record.attrs, "component"), c.component) << c.line;
  }
}

// What names the record's source is the agent's to say: a plugin's line cannot make its record
// read as the agent's own or as another plugin's. Its claims stay in the record, under keys of
// their own.
TEST(ParsePluginLogLineTest, TheSourceOfTheRecordIsNotTakenFromTheLine) {
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  // `claimed` lists what the record holds beyond the agent's three attributes, including members
  // kept under their own key, such as "module" with "cache". An empty list means that nothing else
  // may appear.
  struct Case {
    const char* line;
    const char* component;
    Attrs claimed;
  } cases[] = {
      {R"({"level":"error","msg":"MK1 forged","component":"agent-core:plugin-manager",)"
       R"("plugin_id":"victim.AAAAAAAA","plugin_name":"victim"})",
       "db",
       {{"claimed_component", "agent-core:plugin-manager"},
        {"claimed_plugin_id", "victim.AAAAAAAA"},
        {"claimed_plugin_name", "victim"}}},
      {R"({"component":"agent-core"})", "db", {{"claimed_component", "agent-core"}}},
      {R"({"component":"AGENT-CORE:config"})", "db", {{"claimed_component", "AGENT-CORE:config"}}},
      {R"({"module":"agent-core:rpc-manager"})",
       "db",
       {{"claimed_module", "agent-core:rpc-manager"}}},
      // Outside the agent's namespace a component is the plugin's to choose.
      {R"({"component":"agent-core-tools","module":"cache"})",
       "agent-core-tools",
       {{"module", "cache"}}},
      {R"({"component":"victim"})", "victim", {}},
      // The components under which the agent logs what its libraries say are the agent's too.
      {R"({"component":"grpc"})", "db", {{"claimed_component", "grpc"}}},
      {R"({"component":"Protobuf"})", "db", {{"claimed_component", "Protobuf"}}},
      {R"({"component":"grpc:transport"})", "db", {{"claimed_component", "grpc:transport"}}},
      {R"({"component":"grpc-tools"})", "grpc-tools", {}},
      // Where and when the record was made is the agent's to say as well.
      {R"({"msg":"m","time":"2020-01-01T00:00:00Z","source":{"file":"x.go","line":1}})",
       "db",
       {{"claimed_time", "2020-01-01T00:00:00Z"}, {"claimed_source", "map[file:x.go line:1]"}}},
      // The plugin's own name and identity say nothing new, and are not repeated.
      {R"({"plugin_id":"db.k3y5abcd","plugin_name":"db"})", "db", {}},
  };
  for (const auto& c : cases) {
    PluginLogRecord record = parsePluginLogLine(c.line, "db", "db.k3y5abcd");
    // The whole set is compared without regard to order, since the rows do not list the claims in
    // the order the members are visited. The order of the first three is checked separately below.
    std::vector<std::string> keys = {"component", "plugin_id", "plugin_name"};
    for (const auto& [key, value] : c.claimed) {
      keys.push_back(key);
      EXPECT_EQ(AttrAs<std::string>(record.attrs, key), value) << c.line;
    }
    const std::vector<std::string> got = AttrKeys(record.attrs);
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(keys)) << c.line;
    // Has to stop the test when it fails: with fewer than three keys, begin() + 3 would run past
    // the end of the vector.
    ASSERT_GE(got.size(), 3u) << c.line;
    EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 3),
                ElementsAre("component", "plugin_id", "plugin_name"))
        << c.line;
    EXPECT_EQ(AttrAs<std::string>(record.attrs, "component"), c.component) << c.line;
    EXPECT_EQ(AttrAs<std::string>(record.attrs, "plugin_id"), "db.k3y5abcd") << c.line;
    EXPECT_EQ(AttrAs<std::string>(record.attrs, "plugin_name"), "db") << c.line;
  }
}

// Text that does not decode and JSON that is not an object end in the same branch. "[1,2]" and
// "null" decode but have no members to read; the cut line and the one of 10001 levels do not
// decode at all.
TEST(ParsePluginLogLineTest, AnythingButAnObjectIsPlainText) {
  const std::string too_deep = "{\"a\":" + Nested('[', ']', 10000) + "}";
  for (const std::string& line :
       {std::string("plain words"), std::string("[1,2]"), std::string(R"("a text")"),
        std::string("null"), std::string(R"({"msg":"cut)"), too_deep}) {
    PluginLogRecord record = parsePluginLogLine(line, "db", "db.1");
    EXPECT_EQ(record.level, logging::kLevelTrace);
    EXPECT_EQ(record.message, "plugin log (non-JSON)");
    EXPECT_THAT(AttrKeys(record.attrs),
                ElementsAre("component", "plugin_id", "plugin_name", "message"));
    EXPECT_EQ(AttrAs<std::string>(record.attrs, "component"), "db");
    EXPECT_EQ(AttrAs<std::string>(record.attrs, "plugin_id"), "db.1");
    // The line is carried over unchanged, so what could not be parsed can still be read in the
    // log.
    EXPECT_EQ(AttrAs<std::string>(record.attrs, "message"), line);
  }
}

// Booleans and strings keep their type, and every number becomes a double, so 3 is read back as
// 3.0. Null, arrays and objects are turned into text in the manner of Go's %v: no quotes or
// commas, blanks between elements, and map keys sorted, which is why z, a, m come out as a, m, z.
TEST(ParsePluginLogLineTest, MemberValuesByKind) {
  PluginLogRecord record = parsePluginLogLine(
      R"({"ok":true,"n":3,"f":1.5e300,"s":"t","nil":null,"list":[1,"a",null,[true]],)"
      R"("obj":{"z":1,"a":{"k":[]},"m":"x"},"empty":{}})",
      "db", "db.1");
  EXPECT_EQ(AttrAs<bool>(record.attrs, "ok"), true);
  EXPECT_EQ(AttrAs<double>(record.attrs, "n"), 3.0);
  EXPECT_EQ(AttrAs<double>(record.attrs, "f"), 1.5e300);
  EXPECT_EQ(AttrAs<std::string>(record.attrs, "s"), "t");
  EXPECT_EQ(AttrAs<std::string>(record.attrs, "nil"), "<nil>");
  EXPECT_EQ(AttrAs<std::string>(record.attrs, "list"), "[1 a <nil> [true]]");
  EXPECT_EQ(AttrAs<std::string>(record.attrs, "obj"), "map[a:map[k:[]] m:x z:1]");
  EXPECT_EQ(AttrAs<std::string>(record.attrs, "empty"), "map[]");
}

// Nesting is counted from the member's own value, which is level 1, and the object around it does
// not count. An array of 1000 levels is thus still written out, and one of 1001 is replaced by the
// notice.
TEST(ParsePluginLogLineTest, DeeplyNestedMembersAreBounded) {
  PluginLogRecord within =
      parsePluginLogLine("{\"msg\":\"m\",\"a\":" + Nested('[', ']', 1000) + "}", "db", "db.1");
  EXPECT_EQ(AttrAs<std::string>(within.attrs, "a"), Nested('[', ']', 1000));

  // Deeper than the formatter goes but within what the decoder takes: the record keeps its
  // level and message, and the member says why its value is missing.
  std::string deep_object;
  // 9999 objects inside the line's own make 10000 levels, the deepest line that still decodes.
  for (int i = 0; i < 9999; ++i)
    deep_object += "{\"k\":";
  deep_object += "1" + std::string(9999, '}');
  PluginLogRecord deep =
      parsePluginLogLine(R"({"level":"error","msg":"m","a":)" + Nested('[', ']', 1001) +
                             R"(,"b":)" + deep_object + "}",
                         "db", "db.1");
  // Shows that the line was decoded: had the decoder refused it, the record would be at TRACE with
  // the plain-text message.
  EXPECT_EQ(deep.level, logging::kLevelError);
  EXPECT_EQ(deep.message, "m");
  EXPECT_EQ(AttrAs<std::string>(deep.attrs, "a"), "[nested deeper than 1000 levels]");
  EXPECT_EQ(AttrAs<std::string>(deep.attrs, "b"), "[nested deeper than 1000 levels]");
}

}  // namespace
}  // namespace belmoric::plugin_runtime
