/*
 * Checks the exact text of JSON log lines by sending records through a handler into an in-memory
 * writer. The fixture pins the time zone and the record time, so the leading time member is
 * constant; the Json helper verifies it and strips it, leaving the tests to compare the rest.
 * Further tests cover nesting by handler groups, the optional source member, the minimum level and
 * the passing on of write errors.
 */
#include "internal/logging/json_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/logging/test_support.h"

namespace belmoric::logging {
namespace {

using namespace std::chrono_literals;
using testing::MemoryWriter;

// 08:31:07 in UTC, which the zone set by the fixture turns into the 09:31:07+01:00 of kTimeMember.
const auto kTime =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 8h + 31min + 7s + 123456789ns;
constexpr std::string_view kTimeMember = R"({"time":"2026-12-14T09:31:07.123456789+01:00",)";

class JsonHandlerTest : public ::testing::Test {
 protected:
  // POSIX zone strings count westwards, so CET-1 is one hour ahead of UTC. Without a fixed zone
  // the expected texts would depend on the machine.
  void SetUp() override { testing::UseTimeZone("CET-1"); }

  // The record `handler` writes, after its "time" member.
  std::string Json(const HandlerPtr& handler, Level level, std::string message,
                   std::vector<Attr> attrs) {
    // The cast is needed where the system clock's tick is not a nanosecond; a coarser clock would
    // cut digits from the expected fraction.
    Record record{std::chrono::time_point_cast<std::chrono::system_clock::duration>(kTime),
                  level,
                  std::move(message),
                  std::move(attrs),
                  {}};
    EXPECT_TRUE(handler->Handle(record).has_value());
    const auto writes = writer_->Writes();
    // Keeps a handler that wrote nothing from reaching back() on an empty vector; the caller's
    // comparison then fails normally.
    if (writes.empty()) return "";
    const std::string& line = writes.back();
    EXPECT_TRUE(line.starts_with(kTimeMember)) << line;
    return line.substr(kTimeMember.size());
  }

  // Must stay declared before handler_, whose initializer uses it.
  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
  HandlerPtr handler_ = std::make_shared<JsonHandler>(writer_, HandlerOptions{kLevelTrace, false});
};

TEST_F(JsonHandlerTest, WritesOneObjectPerRecordWithTheMembersInOrder) {
  struct Case {
    Level level;
    std::vector<Attr> attrs;
    std::string expected;
  };
  // The newline is a separate literal because a raw string would keep the backslash and the n as
  // two characters. Durations are expected in nanoseconds, so 1500ms gives 1500000000, and 03:00
  // UTC gives 04:00 at +01:00. The parsed document comes back with its keys sorted, a before z. In
  // the last case the unnamed group is flattened into the record, while the empty groups and the
  // attribute without a key vanish.
  const std::vector<Case> cases = {
      {kLevelInfo,
       {},
       R"("level":"INFO","msg":"m"})"
       "\n"},
      {kLevelTrace,
       {},
       R"("level":"DEBUG-4","msg":"m"})"
       "\n"},
      {2,
       {},
       R"("level":"INFO+2","msg":"m"})"
       "\n"},
      {kLevelError,
       {{"s", "a <b> & \"c\""}, {"i", -3}, {"u", std::uint64_t{7}}, {"f", 0.5}, {"ok", true}},
       R"("level":"ERROR","msg":"m","s":"a \u003cb\u003e \u0026 \"c\"","i":-3,"u":7,"f":0.5,"ok":true})"
       "\n"},
      {kLevelInfo,
       {{"error", base::Error("disk full")},
        {"none", std::optional<base::Error>()},
        {"took", 1500ms},
        {"at", std::chrono::system_clock::time_point(
                   std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 3h)}},
       R"("level":"INFO","msg":"m","error":"disk full","none":null,"took":1500000000,"at":"2026-01-02T04:00:00+01:00"})"
       "\n"},
      {kLevelInfo,
       {{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}, {"big", 1e21}},
       R"("level":"INFO","msg":"m","nan":"NaN","inf":"+Inf","big":1e+21})"
       "\n"},
      {kLevelInfo,
       {{"list", std::vector<std::string>{"a", "b"}},
        {"doc", nlohmann::json::parse(R"({"z":1,"a":[true,null]})")}},
       R"("level":"INFO","msg":"m","list":["a","b"],"doc":{"a":[true,null],"z":1}})"
       "\n"},
      {kLevelInfo,
       {GroupAttr("req", {{"id", 1}, GroupAttr("inner", {{"x", "y"}})}),
        GroupAttr("", {{"flat", 2}}),
        GroupAttr("empty", {}),
        GroupAttr("hollow", {GroupAttr("deeper", {})}),
        {"", "no key"},
        LazyAttr("lazy", [] { return Value("computed"); })},
       R"("level":"INFO","msg":"m","req":{"id":1,"inner":{"x":"y"}},"flat":2,"lazy":"computed"})"
       "\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Json(handler_, c.level, "m", c.attrs), c.expected);
}

TEST_F(JsonHandlerTest, HandlerGroupsNestTheAttributesBoundAfterThem) {
  // The three attributes end up at depths 0, 1 and 2: a is bound before any group, b inside g, and
  // c comes with the record when both g and h are in force.
  HandlerPtr derived = handler_->WithAttrs({{"a", 1}})->WithGroup("g")->WithAttrs({{"b", 2}});
  derived = derived->WithGroup("h");
  EXPECT_EQ(Json(derived, kLevelInfo, "m", {{"c", 3}}),
            R"("level":"INFO","msg":"m","a":1,"g":{"b":2,"h":{"c":3}}})"
            "\n");
  // A group nothing was written into is left out.
  EXPECT_EQ(Json(derived, kLevelInfo, "m", {}), R"("level":"INFO","msg":"m","a":1,"g":{"b":2}})"
                                                "\n");
  EXPECT_EQ(Json(handler_->WithGroup("unused"), kLevelInfo, "m", {}), R"("level":"INFO","msg":"m"})"
                                                                      "\n");
  // Compares pointers, since an empty group name must give back the same handler and not an equal
  // copy.
  EXPECT_EQ(handler_->WithGroup("").get(), handler_.get());
}

TEST_F(JsonHandlerTest, SourcePositionOnlyWhenAsked) {
  auto with_source = std::make_shared<JsonHandler>(writer_, HandlerOptions{kLevelTrace, true});
  const auto where = std::source_location::current();
  // The expected function, file and line come from this same location object, so the test does not
  // depend on where it stands in the file.
  Record record{std::chrono::system_clock::now(), kLevelInfo, "m", {}, where};
  ASSERT_TRUE(with_source->Handle(record).has_value());
  const auto document = nlohmann::json::parse(writer_->Writes().back());
  EXPECT_EQ(document["source"]["file"], where.file_name());
  EXPECT_EQ(document["source"]["line"], where.line());
  EXPECT_EQ(document["source"]["function"], where.function_name());
  // Checked on the raw text because parsing sorts the members and loses their order.
  EXPECT_THAT(writer_->Writes().back(), ::testing::HasSubstr(R"("level":"INFO","source":{)"));

  // The same record goes through the fixture's handler, which shares the writer, so back() is now
  // this newer line.
  ASSERT_TRUE(handler_->Handle(record).has_value());
  EXPECT_THAT(writer_->Writes().back(), ::testing::Not(::testing::HasSubstr("source")));
}

TEST_F(JsonHandlerTest, MinimumLevelAndWriteFailures) {
  // Default options put the threshold between debug and info.
  JsonHandler info(writer_, HandlerOptions{});
  EXPECT_FALSE(info.Enabled(kLevelDebug));
  EXPECT_TRUE(info.Enabled(kLevelInfo));
  // This writer is built with an error text, which Handle has to return unchanged.
  JsonHandler failing(std::make_shared<MemoryWriter>("write agent.log: no space left on device"),
                      HandlerOptions{});
  auto result = failing.Handle(testing::MakeRecord(kLevelInfo, "m"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "write agent.log: no space left on device");
}

}  // namespace
}  // namespace belmoric::logging
