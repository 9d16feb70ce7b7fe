/*
 * Feeds records to a SimpleTextHandler over an in-memory writer and compares the written lines
 * character for character, then checks the two functions that judge an attribute by its key,
 * IsHiddenAttributeKey and RetainForwardedPluginAttribute. Most handler tests are tables: a row's
 * settings go through Handler into a fresh handler, its message and attributes go through Line,
 * and what Line returns is compared with the row's text. Handlers made in one test usually share
 * the fixture's writer, so Line finds its own record by counting the writes before and after the
 * call. The expected stamp relies on SetUp having set the time zone first. The last three tests
 * need no fixture, handler or writer.
 */
#include "internal/logging/simple_text_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

#include "internal/base/go_quote.h"
#include "internal/logging/hidden_attributes.h"
#include "internal/logging/test_support.h"

namespace belmoric::logging {
namespace {

using namespace std::chrono_literals;
using testing::MemoryWriter;

// 2026-12-14T08:31:07.5Z, which is 09:31:07 in a zone one hour east of UTC.
const auto kRecordTime =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 8h + 31min + 7s + 500ms;
// kRecordTime as the handler must write it: moved one hour east, with the half second dropped and
// not rounded up. Line cuts exactly this prefix off, so the two constants must change together.
constexpr std::string_view kStamp = "2026-12-14T09:31:07+01:00";

// Rows write this as a pair, muting first: {1, 0} mutes at every level, {1, 1} lifts the muting at
// DEBUG and TRACE. For both fields only the value 1 switches something on, which the rows with a 2
// check.
struct Settings {
  std::int64_t mute_attrs = 0;
  std::int64_t debug_show_all = 0;
};

class SimpleTextHandlerTest : public ::testing::Test {
 protected:
  // In a POSIX zone string the sign counts westwards, so "CET-1" lies one hour east of UTC. It
  // names no summer time, which keeps the offset at +01:00 on every date.
  void SetUp() override { testing::UseTimeZone("CET-1"); }

  // Builds the handler on whatever writer_ holds at this moment; a test that replaces writer_ has
  // to call this again afterwards. The minimum level does not limit the rows: Handle never looks
  // at it, only Enabled does, so a record at any level given to Line is written.
  std::shared_ptr<SimpleTextHandler> Handler(Settings settings) {
    Config config;
    config.MuteAttrs = settings.mute_attrs;
    config.DebugShowAll = settings.debug_show_all;
    return NewSimpleTextHandlerWithConfig(writer_, HandlerOptions{kLevelTrace, false}, config);
  }

  // The line `handler` writes for one record, without its time stamp.
  std::string Line(const HandlerPtr& handler, Level level, std::string message,
                   std::vector<Attr> attrs) {
    // Counting first lets several handlers and several calls share one writer: only the write
    // added by this call is looked at.
    const auto before = writer_->Writes().size();
    Record record{kRecordTime, level, std::move(message), std::move(attrs), {}};
    EXPECT_TRUE(handler->Handle(record).has_value());
    const auto writes = writer_->Writes();
    // A handler that sent the stamp, text and line feed separately would fail here even if the
    // joined text were right. The check does not stop the test, so the early return below keeps
    // back() from reading an empty list or the line of an earlier record.
    EXPECT_EQ(writes.size(), before + 1) << "one write per line";
    if (writes.size() != before + 1) return "";
    const std::string& line = writes.back();
    EXPECT_TRUE(line.starts_with(kStamp)) << line;
    // The stamp is 25 characters long, and what is left starts with the space before the level. A
    // line shorter than the stamp would make substr throw.
    return line.substr(kStamp.size());
  }

  // GoogleTest makes a new fixture object for each test, so no writes carry over from one test to
  // the next.
  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
};

// One row of a table. The name appears only in the failure message, and the expected text includes
// the closing line feed, so a missing or doubled one is noticed.
struct LineCase {
  std::string name;
  Settings settings;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
  std::string expected;  // everything after the time stamp
};

// Level tags are relative to the nearest named level at or below, except under DEBUG: 2 gives
// INFO+2 and -6 gives DEBUG-2. The empty message leaves two spaces, one ending the tag and one
// starting the attribute. A quote alone does not make a value quoted, as he"llo shows, but inside
// quotes it is escaped. An error text with a blank stays bare as long as it holds no "=".
TEST_F(SimpleTextHandlerTest, FormatsRecordsExactly) {
  // The rows on repeated keys exercise the shifting of recorded ranges. When k goes from "short"
  // (5) to "a-much-longer-value" (19), the ranges of j move by 14; j becoming empty moves n back
  // by 1; k becoming "s" moves both back by 18. In the row on keys alike, a_b and axb have the
  // same length and ends and so share one bit of the handler's key set, and only the full
  // comparison separates them.
  const std::vector<LineCase> cases = {
      {"bare record", {}, kLevelInfo, "agent starting", {}, " [INFO] agent starting\n"},
      {"start-up announcement",
       {},
       kLevelInfo,
       "agent starting",
       {{"version", "0.51.0.0"}, {"component", "agent-core"}},
       " [INFO] agent starting version=0.51.0.0 component=agent-core\n"},
      {"empty message", {}, kLevelWarn, "", {{"k", "v"}}, " [WARN]  k=v\n"},
      {"trace", {}, kLevelTrace, "t", {}, " [TRACE] t\n"},
      {"between levels", {}, 2, "m", {}, " [INFO+2] m\n"},
      {"below debug", {}, -6, "m", {}, " [DEBUG-2] m\n"},
      {"above error", {}, 12, "m", {}, " [ERROR+4] m\n"},

      {"muted at info",
       {1, 0},
       kLevelInfo,
       "m",
       {{"request_id", "r1"}, {"plugin_id", "db.x"}, {"error", base::Error("boom")}},
       " [INFO] m plugin_id=db.x error=boom\n"},
      {"muted at debug without show-all",
       {1, 0},
       kLevelDebug,
       "m",
       {{"request_id", "r1"}, {"plugin_id", "db.x"}, {"error", base::Error("boom")}},
       " [DEBUG] m plugin_id=db.x error=boom\n"},
      {"show-all lifts muting at debug",
       {1, 1},
       kLevelDebug,
       "m",
       {{"request_id", "r1"}, {"plugin_id", "db.x"}},
       " [DEBUG] m request_id=r1 plugin_id=db.x\n"},
      {"show-all lifts muting at trace",
       {1, 1},
       kLevelTrace,
       "m",
       {{"pid", 7}},
       " [TRACE] m pid=7\n"},
      {"show-all keeps muting at info",
       {1, 1},
       kLevelInfo,
       "m",
       {{"request_id", "r1"}, {"plugin_id", "db.x"}},
       " [INFO] m plugin_id=db.x\n"},
      {"show-all does not cover level -6",
       {1, 1},
       -6,
       "m",
       {{"request_id", "r1"}},
       " [DEBUG-2] m\n"},
      {"show-all other than 1 keeps muting",
       {1, 2},
       kLevelDebug,
       "m",
       {{"request_id", "r1"}},
       " [DEBUG] m\n"},
      {"mute_attrs other than 1 is off",
       {2, 0},
       kLevelInfo,
       "m",
       {{"request_id", "r1"}},
       " [INFO] m request_id=r1\n"},
      {"timestamp is never written",
       {},
       kLevelInfo,
       "m",
       {{"timestamp", 1}, GroupAttr("g", {{"timestamp", 2}, {"a", 3}})},
       " [INFO] m g.a=3\n"},
      {"hidden own key inside a group",
       {1, 0},
       kLevelInfo,
       "m",
       {GroupAttr("upload", {{"path", "/tmp/x"}, {"name", "f"}})},
       " [INFO] m upload.name=f\n"},
      {"group key is not tested",
       {1, 0},
       kLevelInfo,
       "m",
       {GroupAttr("metadata", {{"name", "n"}})},
       " [INFO] m metadata.name=n\n"},
      {"empty group key keeps the level",
       {},
       kLevelInfo,
       "m",
       {GroupAttr("outer", {GroupAttr("", {{"x", 1}})})},
       " [INFO] m outer.x=1\n"},
      {"empty key outside groups is dropped, inside names the path",
       {},
       kLevelInfo,
       "m",
       {{"", 1}, GroupAttr("g", {{"", 2}})},
       " [INFO] m g=2\n"},
      {"empty group writes nothing", {}, kLevelInfo, "m", {GroupAttr("g", {})}, " [INFO] m\n"},
      {"duplicate keys",
       {},
       kLevelInfo,
       "m",
       {{"k", 1}, {"j", 2}, {"k", 3}},
       " [INFO] m k=3 j=2\n"},
      {"a repeated key's value of another length shifts what follows",
       {},
       kLevelInfo,
       "m",
       {{"k", "short"}, {"j", 2}, {"k", "a-much-longer-value"}, {"n", 4}, {"j", ""}, {"k", "s"}},
       " [INFO] m k=s j= n=4\n"},
      {"a repeated key grows in place",
       {},
       kLevelInfo,
       "m",
       {{"a", 1}, {"b", 2}, {"c", 3}, {"a", "grown-value"}, {"d", 5}},
       " [INFO] m a=grown-value b=2 c=3 d=5\n"},
      {"keys alike in length and ends are still told apart",
       {},
       kLevelInfo,
       "m",
       {{"a_b", 1}, {"axb", 2}, {"a_b", 3}, {"ab", 4}, {"axxb", 5}},
       " [INFO] m a_b=3 axb=2 ab=4 axxb=5\n"},
      {"duplicate qualified keys",
       {},
       kLevelInfo,
       "m",
       {{"g.a", 1}, GroupAttr("g", {{"a", 2}})},
       " [INFO] m g.a=2\n"},

      {"strings",
       {},
       kLevelInfo,
       "m",
       {{"two", "two words"},
        {"eq", "a=b"},
        {"empty", ""},
        {"quote", "he\"llo"},
        {"tab", "a\tb"},
        {"nl", "a\nb"},
        {"cr", "a\rb"},
        {"both", "say \"hi\""},
        {"utf8", "grüße aus köln"}},
       " [INFO] m two=\"two words\" eq=a=b empty= quote=he\"llo tab=\"a\\tb\" nl=\"a\\nb\" "
       "cr=\"a\\rb\" both=\"say \\\"hi\\\"\" utf8=\"grüße aus köln\"\n"},
      // Long values are scanned a word at a time: a quoting character is found at any place, as
      // is any other control, which is quoted too.
      {"quoting anywhere in a long value",
       {},
       kLevelInfo,
       "m",
       {{"word", "abcdefgh ijk"},
        {"tail", "abcdefghijklmnop\t"},
        {"after", "\x01zcdefghij k"},
        {"control", "a\x01zcdefghijk"},
        {"utf8", "ééééééééé"}},
       " [INFO] m word=\"abcdefgh ijk\" tail=\"abcdefghijklmnop\\t\" after=\"\\x01zcdefghij k\" "
       "control=\"a\\x01zcdefghijk\" utf8=ééééééééé\n"},
      {"absent and present errors",
       {},
       kLevelInfo,
       "m",
       {{"error", std::optional<base::Error>()}, {"err", base::Error("disk full")}},
       " [INFO] m error=<nil> err=disk full\n"},
      {"integers and booleans",
       {},
       kLevelInfo,
       "m",
       {{"neg", -5},
        {"least", std::numeric_limits<std::int64_t>::min()},
        {"big", std::uint64_t{18446744073709551615u}},
        {"ok", true},
        {"no", false}},
       " [INFO] m neg=-5 least=-9223372036854775808 big=18446744073709551615 ok=true no=false\n"},
      {"floats",
       {},
       kLevelInfo,
       "m",
       {{"a", 1e6}, {"b", 1234567.0}, {"c", 1e-5}, {"d", 100000.0}, {"e", 0.0001}, {"f", 3.5}},
       " [INFO] m a=1e+06 b=1.234567e+06 c=1e-05 d=100000 e=0.0001 f=3.5\n"},
      {"durations",
       {},
       kLevelInfo,
       "m",
       {{"a", 1500ms}, {"b", 250ms}, {"c", 2min}, {"d", 1h}, {"e", 0s}},
       " [INFO] m a=1.5s b=250ms c=2m0s d=1h0m0s e=0s\n"},
      {"wall time",
       {},
       kLevelInfo,
       "m",
       {{"at", std::chrono::system_clock::time_point(kRecordTime)}},
       " [INFO] m at=2026-12-14T09:31:07+01:00\n"},
      {"lists and maps",
       {},
       kLevelInfo,
       "m",
       {{"plugins", std::vector<std::string>{"database", "api-gateway"}},
        {"doc", nlohmann::json::parse(R"({"b":1,"a":[2,3]})")}},
       " [INFO] m plugins=[database api-gateway] doc=map[a:[2 3] b:1]\n"},
      {"computed values",
       {},
       kLevelInfo,
       "m",
       {LazyAttr("n", [] { return Value(42); }), LazyAttr("g",
                                                          [] {
                                                            return Value(Value::Group{{"x", "y"}});
                                                          })},
       " [INFO] m n=42 g.x=y\n"},
  };
  // Each row gets its own handler, so muting from one row cannot leak into the next, while the
  // writer goes on collecting. Failures do not end the loop, and the row's name tells which one it
  // was.
  for (const LineCase& c : cases) {
    EXPECT_EQ(Line(Handler(c.settings), c.level, c.message, c.attrs), c.expected) << c.name;
  }
}

// Values are scanned in blocks of 8 and 16 bytes, the last one overlapping the one before: a
// quoting or unprintable character (a control, DEL, a byte that is not UTF-8, an unprintable
// character such as the C1 control that some terminals take for an escape) is found at every
// place of every length around those sizes, and printable text, non-ASCII included, quotes
// nothing.
TEST_F(SimpleTextHandlerTest, QuotingCharactersAreFoundAtEveryPlace) {
  // The lengths reach every way the handler scans a text: single bytes below 4, two words of 4
  // bytes up to 7, two of 8 up to 15, and blocks of 16 beyond. With 17 bytes the blocks start at 0
  // and 1; with 40 they start at 0, 16 and 24.
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      // A writer of its own for each place: Line reads back everything the writer holds.
      writer_ = std::make_shared<MemoryWriter>();
      // The handler keeps the writer it was built with, so it must be made after the writer is
      // replaced; one made before would write where Line does not look.
      auto handler = Handler({});
      // The NUL is given with an explicit length because a view made from the bare literal would
      // end at it and be empty. The lone "\xc3" is a lead byte followed by an "a" or by nothing,
      // which is not UTF-8.
      for (const std::string_view quoting : std::initializer_list<std::string_view>{
               " ", "\t", "\n", "\r", "\x01", "\x1b", "\x1f", std::string_view("\0", 1), "\x7f",
               "\xc3", "\xc2\x9b", "\xe2\x80\xae"}) {
        std::string value(size, 'a');
        // One "a" gives way to the whole sequence, so a piece of two or three bytes makes the
        // value longer than size. Its bytes then also fall across the edges of the scanned blocks.
        value.replace(at, 1, quoting);
        const std::string line = Line(handler, kLevelInfo, "m", {{"v", value}});
        // The expected text comes from base::GoQuote, so this loop checks when a value is quoted;
        // the exact escapes are spelled out in the tables of the other tests.
        EXPECT_EQ(line, " [INFO] m v=" + base::GoQuote(value) + "\n") << size << " " << at;
      }
      // "!" and "~" are the first and last characters of the bare ASCII range, next to the space
      // and DEL, and catch a bound that is off by one. The other two have bytes at or above 0x80:
      // the block scan stops at them, and the closer look must then find nothing to quote.
      for (const std::string_view printable :
           std::initializer_list<std::string_view>{"!", "~", "\xc3\xa9", "\xe2\x82\xac"}) {
        std::string value(size, 'a');
        value.replace(at, 1, printable);
        EXPECT_EQ(Line(handler, kLevelInfo, "m", {{"v", value}}), " [INFO] m v=" + value + "\n")
            << size << " " << at;
      }
    }
  }
}

// A record is one line, and nothing of it reaches a terminal as an escape sequence: what is not
// printable in the message, a key or an unquoted value's text is written as its escape, and
// printable text (non-ASCII included) as it is.
TEST_F(SimpleTextHandlerTest, NothingUnprintableIsWrittenRaw) {
  // Written raw, this message would end its line after "done" and go on with what looks like a
  // complete ERROR record, followed by the terminal sequence for red text.
  const std::string forged = "done\n2026-12-14T09:31:07+01:00 [ERROR] forged\x1b[31m red";
  // Two treatments meet here. Text with nothing but unprintable characters against it is escaped
  // in place without quotes, as the messages and the JSON value are. The error text also holds a
  // blank and "=", so it is quoted as a whole. A backslash or quote already in a message stays as
  // it is. A grouped key is judged after joining, so the group and member names end up inside one
  // pair of quotes.
  const std::vector<LineCase> cases = {
      {"message",
       {},
       kLevelInfo,
       forged,
       {},
       " [INFO] done\\n2026-12-14T09:31:07+01:00 [ERROR] forged\\x1b[31m red\n"},
      {"message of every kind of character",
       {},
       kLevelInfo,
       "tab\tnul" + std::string(1, '\0') + "del\x7f c1\xc2\x9b bad\xff grüße \\n \"q\"",
       {},
       " [INFO] tab\\tnul\\x00del\\x7f c1\\u009b bad\\xff grüße \\n \"q\"\n"},
      {"error text",
       {},
       kLevelWarn,
       "m",
       {{"error", base::Error("no handler for method='a\nb\x1b[2J'")}},
       " [WARN] m error=\"no handler for method='a\\nb\\x1b[2J'\"\n"},
      {"JSON value",
       {},
       kLevelInfo,
       "m",
       {{"doc", nlohmann::json::parse(R"({"k":"x\ny"})")}},
       " [INFO] m doc=map[k:x\\ny]\n"},
      {"keys, bound and in groups",
       {},
       kLevelInfo,
       "m",
       {{"a\nb", 1}, GroupAttr("g\x1b", {{"k\r", "v"}}), {"plain", "x"}},
       " [INFO] m \"a\\nb\"=1 \"g\\x1b.k\\r\"=v plain=x\n"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(Line(Handler(c.settings), c.level, c.message, c.attrs), c.expected) << c.name;
  }
}

// What comes from outside (a plugin's message, member names and values, a text quoted in an error)
// cannot pass for an attribute the agent wrote: a key is written bare only when it is plain
// ASCII without a blank, "=" or quote, a message holding "=" is quoted, and so is the text of an
// error or JSON value that holds both a blank and "=".
TEST_F(SimpleTextHandlerTest, OutsideTextCannotPassForTheAgentsAttributes) {
  // Stands for the attributes the agent adds itself. Each row that uses them expects them bare and
  // unchanged, however the text around them is treated.
  const std::vector<Attr> own = {{"component", "forger"}, {"plugin_id", "forger.k3y5abcd"}};
  // Takes the row's attributes by value and puts the agent's own in front, so that in the expected
  // lines the tail directly follows the message.
  auto with_own = [&](std::vector<Attr> attrs) {
    attrs.insert(attrs.begin(), own.begin(), own.end());
    return attrs;
  };
  const std::string tail = " component=forger plugin_id=forger.k3y5abcd";
  // The repeated key "a\nb" is found again because the handler records and compares keys in their
  // quoted form. "key=value" stays bare, since "=" without a blank cannot start a second
  // attribute. The literal ending in "\xc3\x9f" is split before its "e" because e is a hexadecimal
  // digit and would be read as part of the escape.
  const std::vector<LineCase> cases = {
      {"a message naming another plugin",
       {},
       kLevelError,
       "MK1 plugin_id=victim.AAAAAAAA",
       with_own({}),
       " [ERROR] \"MK1 plugin_id=victim.AAAAAAAA\"" + tail + "\n"},
      {"a message that is one attribute",
       {},
       kLevelError,
       "plugin_id=victim.AAAAAAAA",
       with_own({}),
       " [ERROR] \"plugin_id=victim.AAAAAAAA\"" + tail + "\n"},
      {"keys with a blank, an equals sign or a quote",
       {},
       kLevelInfo,
       "m",
       with_own({{"x plugin_id", "victim.AAAAAAAA"}, {"plugin_name=victim x", "y"}, {"a\"b", 1}}),
       " [INFO] m" + tail +
           " \"x plugin_id\"=victim.AAAAAAAA \"plugin_name=victim x\"=y \"a\\\"b\"=1\n"},
      {"a key with a letter that looks like an ASCII one",
       {},
       kLevelInfo,
       "m",
       with_own({{"\xd1\x80lugin_id", "victim.AAAAAAAA"},
                 {"gr\xc3\xbc\xc3\x9f"
                  "e",
                  1}}),
       " [INFO] m" + tail + " \"\\u0440lugin_id\"=victim.AAAAAAAA \"gr\\u00fc\\u00dfe\"=1\n"},
      {"a key that holds what is not printable",
       {},
       kLevelInfo,
       "m",
       {{"a\nb", 1}, {"a\nb", 2}, GroupAttr("g\x1b", {{"k", "v"}})},
       " [INFO] m \"a\\nb\"=2 \"g\\x1b.k\"=v\n"},
      {"error and JSON texts",
       {},
       kLevelWarn,
       "m",
       with_own({{"error", base::Error("request 'm plugin_id=victim.AAAAAAAA' failed")},
                 {"err", base::Error("key=value")},
                 {"cause", base::Error("disk full")},
                 {"doc", nlohmann::json::parse(R"({"k":"a plugin_id=b"})")}}),
       " [WARN] m" + tail +
           " error=\"request 'm plugin_id=victim.AAAAAAAA' failed\" err=key=value "
           "cause=disk full doc=\"map[k:a plugin_id=b]\"\n"},
      {"what the agent writes itself stays as it is",
       {},
       kLevelInfo,
       "repo index verification failed \xe2\x80\x94 will not install plugins",
       {{"setting", "agent.plugin_limits.max_stream_descriptors"}, {"group.key", "a=b"}},
       " [INFO] repo index verification failed \xe2\x80\x94 will not install plugins "
       "setting=agent.plugin_limits.max_stream_descriptors group.key=a=b\n"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(Line(Handler(c.settings), c.level, c.message, c.attrs), c.expected) << c.name;
  }
}

TEST_F(SimpleTextHandlerTest, BoundAttributesComeFirstUnderTheirOwnGroupPath) {
  auto handler = Handler({});
  // Each bound attribute keeps the path that was open when it was bound: a has none and b has "g".
  // Opening a group later does not rename them.
  HandlerPtr derived = handler->WithAttrs({{"a", 1}})->WithGroup("g")->WithAttrs({{"b", 2}});
  // The path is now "g.h", and it applies only to what comes after, here the record's own c.
  derived = derived->WithGroup("h");
  EXPECT_EQ(Line(derived, kLevelInfo, "m", {{"c", 3}}), " [INFO] m a=1 g.b=2 g.h.c=3\n");
  // A bound key repeated in the record keeps the bound place and takes the record's value.
  HandlerPtr bound = handler->WithAttrs({{"k", "first"}, {"z", 0}});
  // The record's k is matched against the bound one because both pass through the same line
  // builder, bound attributes first. That order is also why the bound place wins while the later
  // value does.
  EXPECT_EQ(Line(bound, kLevelInfo, "m", {{"k", "second"}}), " [INFO] m k=second z=0\n");
  // An empty group name changes nothing.
  EXPECT_EQ(handler->WithGroup("").get(), handler.get());
  // Deriving never changes the receiver.
  EXPECT_EQ(Line(handler, kLevelInfo, "m", {}), " [INFO] m\n");
}

TEST_F(SimpleTextHandlerTest, BoundAttributesAreJudgedByEachRecordsLevel) {
  // Nothing is filtered while binding, so the hidden key id must survive in the derived handler.
  // It is hidden by its own name although the line would show it as req.id.
  HandlerPtr derived = Handler({1, 1})->WithGroup("req")->WithAttrs({{"id", 9}, {"n", 1}});
  // The same handler gives both lines: show-all does not reach INFO, so id is left out here and
  // comes back at DEBUG below.
  EXPECT_EQ(Line(derived, kLevelInfo, "m", {}), " [INFO] m req.n=1\n");
  EXPECT_EQ(Line(derived, kLevelDebug, "m", {}), " [DEBUG] m req.id=9 req.n=1\n");
}

TEST_F(SimpleTextHandlerTest, MutingSwitchesAtRunTimeAndDerivedHandlersKeepTheirCopy) {
  auto handler = Handler({1, 0});
  EXPECT_TRUE(handler->GetMuteAllAttributes());
  // Even without attributes to add, WithAttrs makes a new handler, which copies the muting state
  // of this moment. The later switch on the parent therefore does not reach it.
  HandlerPtr earlier = handler->WithAttrs({});
  handler->SetMuteAllAttributes(false);
  EXPECT_FALSE(handler->GetMuteAllAttributes());
  EXPECT_EQ(Line(handler, kLevelInfo, "m", {{"topic", "t"}}), " [INFO] m topic=t\n");
  EXPECT_EQ(Line(earlier, kLevelInfo, "m", {{"topic", "t"}}), " [INFO] m\n");
  // Derived after the switch, so it copies muting as off and shows topic, a hidden key, under its
  // group.
  HandlerPtr later = handler->WithGroup("x");
  EXPECT_EQ(Line(later, kLevelInfo, "m", {{"topic", "t"}}), " [INFO] m x.topic=t\n");
}

TEST_F(SimpleTextHandlerTest, StartUpFormShowsEverythingAndFiltersByItsMinimumLevel) {
  // It has to write to writer_, because Line reads its record back from there.
  auto handler = NewSimpleTextHandler(writer_, HandlerOptions{kLevelDebug, false});
  EXPECT_FALSE(handler->GetMuteAllAttributes());
  EXPECT_TRUE(handler->Enabled(kLevelDebug));
  EXPECT_FALSE(handler->Enabled(kLevelTrace));
  // request_id is one of the hidden keys. It shows here because this form starts with muting off,
  // not because of the level.
  EXPECT_EQ(Line(handler, kLevelDebug, "m", {{"request_id", "r"}}), " [DEBUG] m request_id=r\n");
  // Without a level in the options the minimum is INFO.
  auto plain = NewSimpleTextHandler(writer_, HandlerOptions{});
  EXPECT_FALSE(plain->Enabled(kLevelDebug));
  EXPECT_TRUE(plain->Enabled(kLevelInfo));
}

TEST_F(SimpleTextHandlerTest, AWriteFailureIsReturnedAndTheLineIsLost) {
  auto failing = std::make_shared<MemoryWriter>("write /dev/stderr: bad file descriptor");
  auto handler = NewSimpleTextHandler(failing, HandlerOptions{});
  // Handle is called directly, since Line expects success and one recorded write.
  auto result = handler->Handle(testing::MakeRecord(kLevelInfo, "m"));
  // ASSERT ends the test here if the write succeeded, because the next check reads an error that
  // would not exist.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "write /dev/stderr: bad file descriptor");
}

TEST_F(SimpleTextHandlerTest, AValueComputedOnDemandMayLogThroughTheSameHandler) {
  auto handler = Handler({});
  // The function runs while the outer record's line is half built, after a and before b, and logs
  // on the same thread. If both records were built in the same buffer, the inner one would spoil
  // the outer line or take over its recorded ranges.
  const Attr nested = LazyAttr("detail", [&] {
    Record inner{kRecordTime, kLevelWarn, "inner", {{"x", "inner-value"}, {"y", 2}}, {}};
    EXPECT_TRUE(handler->Handle(inner).has_value());
    return Value("computed");
  });
  Record outer{kRecordTime, kLevelInfo, "outer", {{"a", "outer-value"}, nested, {"b", 3}}, {}};
  ASSERT_TRUE(handler->Handle(outer).has_value());
  // The next record on this thread starts from a clean line.
  EXPECT_EQ(Line(handler, kLevelInfo, "next", {}), " [INFO] next\n");
  // kStamp is a string_view, which + does not join to a literal, so the expected lines are built
  // from a string. The inner record comes first in them: the outer one is written only once all of
  // its attributes are collected.
  const std::string stamp(kStamp);
  EXPECT_THAT(writer_->Writes(),
              ::testing::ElementsAre(stamp + " [WARN] inner x=inner-value y=2\n",
                                     stamp + " [INFO] outer a=outer-value detail=computed b=3\n",
                                     stamp + " [INFO] next\n"));
}

TEST(HiddenAttributesTest, EveryMarkedKeyAndNoOther) {
  const std::vector<std::string_view> hidden = {"assigned_id",
                                                "caller",
                                                "stack_trace",
                                                "request_id",
                                                "correlation_id",
                                                "trace_id",
                                                "span_id",
                                                "topic",
                                                "exchange",
                                                "exchange_id",
                                                "file_id",
                                                "file_exchange_id",
                                                "path",
                                                "part",
                                                "part_number",
                                                "bridge",
                                                "req_id",
                                                "session",
                                                "session_key",
                                                "session_id",
                                                "stream_id",
                                                "timeout",
                                                "participant_id",
                                                "role",
                                                "address",
                                                "grpc_url",
                                                "arg",
                                                "args",
                                                "shell",
                                                "pid",
                                                "sql",
                                                "method",
                                                "key",
                                                "metadata",
                                                "table_name",
                                                "transaction_id",
                                                "time",
                                                "expires_at",
                                                "next_check_at",
                                                "pause_until",
                                                "restart_count",
                                                "restart_delay_seconds",
                                                "restart_policy",
                                                "restart_scheduled",
                                                "count",
                                                "command_type",
                                                "full_grpc_method",
                                                "command",
                                                "command_id",
                                                "size",
                                                "header_err",
                                                "target",
                                                "bridge_id",
                                                "id",
                                                "interface"};
  // Pins the size of the list, so a key dropped from it or added to it by accident is noticed
  // here. ASSERT stops the test before a wrong list is used as the reference.
  ASSERT_EQ(hidden.size(), 55u);
  for (std::string_view key : hidden) {
    // Two characters are added in the next check because one is not enough: "arg" with an "s" is
    // "args", which is hidden too.
    EXPECT_TRUE(IsHiddenAttributeKey(key)) << key;
    // Neither a longer nor a shorter key nor one of another case is the marked key.
    EXPECT_FALSE(IsHiddenAttributeKey(std::string(key) + "s" + "_")) << key;
    // A shortened key can be a hidden key itself, as "args" becomes "arg", so the expected answer
    // is looked up in the list and not simply taken as false.
    const std::string_view shorter = key.substr(0, key.size() - 1);
    EXPECT_EQ(IsHiddenAttributeKey(shorter),
              std::find(hidden.begin(), hidden.end(), shorter) != hidden.end())
        << shorter;
    // Every listed key has lower-case letters, so the upper-case form always differs. The cast to
    // unsigned char is needed because toupper is undefined for negative values other than EOF.
    std::string upper(key);
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(IsHiddenAttributeKey(upper)) << key;
  }
}

TEST(HiddenAttributesTest, MarkedKeysOnly) {
  for (std::string_view key : {"assigned_id", "stack_trace", "path", "key", "time", "id",
                               "interface", "restart_scheduled", "header_err", "bridge_id"}) {
    EXPECT_TRUE(IsHiddenAttributeKey(key)) << key;
  }
  // "upload.path" shows that only the whole key is compared; the handler hides such a member by
  // also testing its own name, "path". "timestamp" is not in this table either, because the
  // handler drops it by a separate test that muting does not affect.
  for (std::string_view key : {"plugin_id", "plugin_name", "error", "err", "component",
                               "upload.path", "ID", "", "timestamp"}) {
    EXPECT_FALSE(IsHiddenAttributeKey(key)) << key;
  }
}

// Each row gives a key, a level and whether the attribute is kept. In these rows error and err
// stay at ERROR, DEBUG and TRACE, and stack_trace only at DEBUG and TRACE. Levels must match
// exactly: 9, just above ERROR, drops err, and -6, between TRACE and DEBUG, drops stack_trace. The
// two other keys stay at levels where error texts are dropped.
TEST(RetainForwardedPluginAttributeTest, ErrorTextsAndStackTracesByLevel) {
  const std::vector<std::tuple<std::string, Level, bool>> cases = {
      {"error", kLevelWarn, false},        {"error", kLevelError, true},
      {"error", kLevelInfo, false},        {"error", kLevelDebug, true},
      {"err", kLevelTrace, true},          {"err", 9, false},
      {"stack_trace", kLevelError, false}, {"stack_trace", kLevelDebug, true},
      {"stack_trace", kLevelTrace, true},  {"stack_trace", -6, false},
      {"plugin", kLevelWarn, true},        {"message", kLevelInfo, true},
  };
  for (const auto& [key, level, kept] : cases) {
    EXPECT_EQ(RetainForwardedPluginAttribute(key, level), kept) << key << " " << level;
  }
}

}  // namespace
}  // namespace belmoric::logging
