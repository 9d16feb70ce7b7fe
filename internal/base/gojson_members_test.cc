/*
 * Checks how JSON values land in typed fields, how misfits are worded, and where reading one value
 * from a longer text stops. The tests parse a small document, hand its members to a reader, then
 * compare both the field and the stored error, since a refused value must leave its field in a
 * known state. Because a reader keeps its first error, a test that expects another one makes a new
 * reader for it. The last two tests look at the parsed documents themselves: member order, number
 * text and end offsets.
 */
#include "internal/base/gojson_members.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace belmoric::base::gojson {
namespace {

using ::testing::ElementsAre;

// A text that fails to parse marks the test as failed but does not stop it: the caller gets a null
// document and reads on. The error is touched only on failure, because gtest evaluates the
// streamed message only then.
Document Parse(std::string_view text) {
  auto parsed = DecodeNumberLiterals(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().Message();
  return parsed.value_or(Document());
}

// Reads member "f" of `document` as a field of Go type `type` of the struct "Probe": the error
// text, or "=" and the field's value (which starts as "kept" or 7 so that a field left alone
// shows).
std::string ReadField(std::string_view type, std::string_view document) {
  // Held in a named variable because value below is a reference into it, or to Member's static
  // null when "f" is missing.
  const Document object = Parse(document);
  const Document& value = MemberReader::Member(object, "f");
  MemberReader reader("Probe");
  std::string got;
  if (type == "string") {
    std::string field = "kept";
    reader.String(value, "f", field);
    got = field;
  } else if (type == "bool") {
    // A bool starts as false, so the null case expects "=false".
    bool field = false;
    reader.Bool(value, "f", field);
    got = field ? "true" : "false";
  } else if (type == "int" || type == "int64") {
    std::int64_t field = 7;
    (type == "int" ? reader.Int(value, "f", field) : reader.Int64(value, "f", field));
    got = std::to_string(field);
  } else if (type == "uint32") {
    std::uint32_t field = 7;
    reader.Uint32(value, "f", field);
    got = std::to_string(field);
  }
  // An error takes the place of the field's value, so a case shows one or the other; what a
  // refused value leaves in the field is checked by the tests below.
  if (auto read = reader.Finish(); !read) return read.error().Message();
  return "=" + got;
}

TEST(GoJsonMembersTest, ScalarFieldsTakeWhatTheGoDecoderTakes) {
  // The integer rows sit on the edges of each type. For uint32, 4294967295 is the largest accepted
  // value, 4294967296 parses as 64 bits but is above the bound, and 18446744073709551616 is 2^64
  // and does not parse at all. "-0" is 0 for int but refused for uint32, whose reading takes no
  // sign. 1e400 into a string is named just "number", as the literal appears in the text only for
  // integer fields.
  const struct {
    const char* type;
    const char* document;
    const char* want;
  } cases[] = {
      {"string", R"({"f":"x"})", "=x"},
      {"string", R"({"f":""})", "="},
      {"string", R"({"f":null})", "=kept"},
      {"string", R"({})", "=kept"},
      {"string", R"({"F":"x"})", "=kept"},
      {"string", R"({"f":5})",
       "json: cannot unmarshal number into Go struct field Probe.f of type string"},
      {"string", R"({"f":1e400})",
       "json: cannot unmarshal number into Go struct field Probe.f of type string"},
      {"string", R"({"f":true})",
       "json: cannot unmarshal bool into Go struct field Probe.f of type string"},
      {"string", R"({"f":["x"]})",
       "json: cannot unmarshal array into Go struct field Probe.f of type string"},
      {"string", R"({"f":{}})",
       "json: cannot unmarshal object into Go struct field Probe.f of type string"},
      {"bool", R"({"f":true})", "=true"},
      {"bool", R"({"f":null})", "=false"},
      {"bool", R"({"f":"true"})",
       "json: cannot unmarshal string into Go struct field Probe.f of type bool"},
      {"bool", R"({"f":1})",
       "json: cannot unmarshal number into Go struct field Probe.f of type bool"},
      {"int", R"({"f":42})", "=42"},
      {"int", R"({"f":-0})", "=0"},
      {"int", R"({"f":9007199254740993})", "=9007199254740993"},
      {"int", R"({"f":9223372036854775807})", "=9223372036854775807"},
      {"int", R"({"f":-9223372036854775808})", "=-9223372036854775808"},
      {"int", R"({"f":null})", "=7"},
      {"int", R"({})", "=7"},
      {"int", R"({"f":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Probe.f of type "
       "int"},
      {"int", R"({"f":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into Go struct field Probe.f of type "
       "int"},
      {"int", R"({"f":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field Probe.f of type int"},
      {"int", R"({"f":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field Probe.f of type int"},
      {"int", R"({"f":-2.5})",
       "json: cannot unmarshal number -2.5 into Go struct field Probe.f of type int"},
      {"int", R"({"f":"5"})",
       "json: cannot unmarshal string into Go struct field Probe.f of type int"},
      {"int", R"({"f":[5]})",
       "json: cannot unmarshal array into Go struct field Probe.f of type int"},
      {"int64", R"({"f":-12})", "=-12"},
      {"int64", R"({"f":1E2})",
       "json: cannot unmarshal number 1E2 into Go struct field Probe.f of type int64"},
      {"uint32", R"({"f":4294967295})", "=4294967295"},
      {"uint32", R"({"f":0})", "=0"},
      {"uint32", R"({"f":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Probe.f of type uint32"},
      {"uint32", R"({"f":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into Go struct field Probe.f of type "
       "uint32"},
      {"uint32", R"({"f":-1})",
       "json: cannot unmarshal number -1 into Go struct field Probe.f of type uint32"},
      {"uint32", R"({"f":-0})",
       "json: cannot unmarshal number -0 into Go struct field Probe.f of type uint32"},
      {"uint32", R"({"f":false})",
       "json: cannot unmarshal bool into Go struct field Probe.f of type uint32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadField(c.type, c.document), c.want) << c.type << " " << c.document;
  }
}

TEST(GoJsonMembersTest, StringListsKeepEveryElementAndReportTheFirstMisfit) {
  // Since document is const, operator[] needs the key to be present; the tests below use it for
  // keys they wrote themselves, and Member where one may be missing.
  const Document document = Parse(R"({"l":["a",null,1,true,"b"],"s":"x","n":null})");
  MemberReader reader("Probe");
  std::vector<std::string> list = {"old"};
  // The five elements keep their positions: null becomes "" without a report, 1 and true become ""
  // as misfits, and "old" is gone. The error stored is the one for 1, because true comes later,
  // and it names the list "l" without an index.
  reader.Strings(document["l"], "l", list);
  EXPECT_THAT(list, ElementsAre("a", "", "", "", "b"));
  EXPECT_EQ(reader.FirstError()->Message(),
            "json: cannot unmarshal number into Go struct field Probe.l of type string");

  // A second reader, because the first one's slot is already taken and would hide the next error.
  MemberReader kinds("Probe");
  std::optional<std::vector<std::string>> optional = std::vector<std::string>{"old"};
  // A string is no array, so the optional keeps its old list rather than becoming an empty one.
  kinds.Strings(document["s"], "s", optional);
  EXPECT_THAT(*optional, ElementsAre("old"));
  EXPECT_EQ(kinds.FirstError()->Message(),
            "json: cannot unmarshal string into Go struct field Probe.s of type []string");
  // Null still takes effect after an earlier error: it makes the optional absent here and empties
  // the plain list below.
  kinds.Strings(document["n"], "n", optional);
  EXPECT_FALSE(optional.has_value());
  kinds.Strings(document["n"], "n", list);
  EXPECT_TRUE(list.empty());
}

TEST(GoJsonMembersTest, NestedStructsAndMapValuesAreNamedAsTheDecoderNamesThem) {
  const Document document =
      Parse(R"({"sleep":{"when":{"hour":"x"},"stop":1},"resume":[],"classes":{"job":[],)"
            R"("batch":{"grace":1.5}}})");
  MemberReader events("PowerEventsConfig");
  // The type given to Top carries the package name, while the reader's own name does not; the
  // texts use the first after "type" and the second before the field path.
  ASSERT_TRUE(events.Top(document, "agent_config.PowerEventsConfig"));
  EXPECT_FALSE(events.Object(document["resume"], "resume", "agent_config.NotifyPolicy"));
  EXPECT_EQ(events.FirstError()->Message(),
            "json: cannot unmarshal array into Go struct field PowerEventsConfig.resume of type "
            "agent_config.NotifyPolicy");

  // Each case reads one misfit through readers made from a top reader for `top_struct`.
  const struct {
    std::string top_struct;
    // The reader passed in is the outermost one. The nested readers live only inside the callback,
    // so an error seen afterwards must have been stored in top.
    std::function<void(MemberReader& top)> read;
    std::string want;
  } cases[] = {
      {"Config",
       [&](MemberReader& top) {
         MemberReader policy(top, "Policy", "sleep");
         bool stop = false;
         policy.Bool(document["sleep"]["stop"], "stop", stop);
       },
       "json: cannot unmarshal number into Go struct field Policy.sleep.stop of type bool"},
      {"Config",
       [&](MemberReader& top) {
         MemberReader policy(top, "Policy", "sleep");
         // The path grows by one member per reader, "sleep" and then "sleep.when", while the
         // struct name is that of the innermost reader: hence "Time.sleep.when.hour".
         MemberReader time(policy, "Time", "when");
         std::int64_t hour = 0;
         time.Int(document["sleep"]["when"]["hour"], "hour", hour);
       },
       "json: cannot unmarshal string into Go struct field Time.sleep.when.hour of type int"},
      // The values of a map: neither the map's member nor the key is part of the path.
      {"",
       [&](MemberReader& classes) {
         classes.Object(document["classes"]["job"], "job", "agent_config.ClassPolicy");
       },
       "json: cannot unmarshal array into Go value of type agent_config.ClassPolicy"},
      {"",
       [&](MemberReader& classes) {
         const Document& batch = document["classes"]["batch"];
         ASSERT_TRUE(classes.Object(batch, "batch", "agent_config.ClassPolicy"));
         // The outer reader has no path and the member is empty, so the path stays empty and the
         // field is plain "grace". Passing "batch" here would give "ClassPolicy.batch.grace".
         MemberReader policy(classes, "ClassPolicy", "");
         std::int64_t grace = 0;
         policy.Int(batch["grace"], "grace", grace);
       },
       "json: cannot unmarshal number 1.5 into Go struct field ClassPolicy.grace of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    MemberReader top(c.top_struct);
    c.read(top);
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(top.FirstError()) << "a nested reader reports into the one it was made from";
    EXPECT_EQ(top.FirstError()->Message(), c.want);
  }
}

TEST(GoJsonMembersTest, TheFirstReportWinsAndReadingGoesOn) {
  const Document document = Parse(R"({"a":"x","b":2,"c":"y","d":"z"})");
  MemberReader reader("Probe");
  bool a = false;
  std::string c;
  std::int64_t b = 0;
  // The string in "a" fills the slot. The reported unknown field and the number read as a string
  // then find it taken and are dropped, yet the later reads of "b" and "c" still fill their
  // fields.
  reader.Bool(document["a"], "a", a);
  reader.Report(Error("json: unknown field \"e\""));
  reader.String(document["b"], "b", c);
  reader.Int(document["b"], "b", b);
  reader.String(document["c"], "c", c);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, "y");
  auto finished = reader.Finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().Message(),
            "json: cannot unmarshal string into Go struct field Probe.a of type bool");
  // The detail travels with the error through Finish, so a caller can take the parts without
  // parsing the text.
  const auto* detail = As<UnmarshalTypeError>(finished.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->value, "string");
  EXPECT_EQ(detail->type, "bool");
  EXPECT_EQ(detail->go_struct, "Probe");
  EXPECT_EQ(detail->field, "a");

  // The same two faults in the other order: now the caller's own error is kept and the misfit is
  // dropped. That error was made from a text alone, so it has no detail to find.
  MemberReader own("Probe");
  own.Report(Error("json: unknown field \"e\""));
  own.Bool(document["a"], "a", a);
  EXPECT_EQ(own.Finish().error().Message(), "json: unknown field \"e\"");
  EXPECT_EQ(As<UnmarshalTypeError>(own.Finish().error()), nullptr);
}

TEST(GoJsonMembersTest, TheDocumentItselfIsAnObjectOrNull) {
  for (const auto& [document, want] : std::vector<std::pair<std::string, std::string>>{
           {"{}", ""},
           {"null", ""},
           {"[]", "json: cannot unmarshal array into Go value of type pkg.Record"},
           {"7", "json: cannot unmarshal number into Go value of type pkg.Record"},
           {R"("x")", "json: cannot unmarshal string into Go value of type pkg.Record"},
       }) {
    MemberReader reader("Record");
    // Top is true just for "{}". Null also gives false but reports nothing, so a caller tells it
    // from a wrong kind by looking at the error. The temporary document may end with this
    // statement, as the reader keeps only the error.
    EXPECT_EQ(reader.Top(Parse(document), "pkg.Record"), document == "{}") << document;
    EXPECT_EQ(reader.FirstError() ? reader.FirstError()->Message() : "", want) << document;
  }
}

TEST(GoJsonMembersTest, NumberLiteralDocumentsKeepMemberOrderAndNumbersAsWritten) {
  // The numbers are ones that a conversion to double would spoil: 1e400 overflows, and -0 has a
  // sign that an integer would lose. The repeated "z" tests place and value separately.
  const Document document = Parse(R"({"z":1.50,"a":[1e400,-0],"m":true,"z":2})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items())
    keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("z", "a", "m")) << "a repeated member keeps its first place";
  EXPECT_EQ(NumberLiteral(document["z"]), "2") << "and takes its last value";
  EXPECT_EQ(NumberLiteral(document["a"][0]), "1e400");
  EXPECT_EQ(NumberLiteral(document["a"][1]), "-0");
  EXPECT_EQ(NumberLiteral(document["m"]), std::nullopt);
  EXPECT_EQ(KindName(document["a"][0]), "number");
  // A missing member reads as null, which is why fields left out of a document keep their values.
  EXPECT_TRUE(MemberReader::Member(document, "absent").is_null());
  EXPECT_EQ(DecodeNumberLiterals(R"({"a":1,})").error().Message(),
            "invalid character '}' looking for beginning of object key string");
}

// What a stream decoder reads first, and where it stops: what follows is the caller's to judge.
TEST(GoJsonMembersTest, TheFirstValueEndsWhereAStreamDecoderStops) {
  struct Case {
    std::string_view text;
    std::string_view first;  // the value read, re-encoded
    std::size_t end;
  };
  // The offsets count from the start of the text, leading spaces included: two spaces and the
  // eight characters of the array give 10. The bracket inside the string "]" must not close that
  // array, nor the escaped quote end the string in the last case. White space after a scalar is
  // not counted, so "true" ends at 4.
  const Case cases[] = {
      {R"({"a":"1"} {"b":2})", R"({"a":"1"})", 9},
      {R"(  ["]",[]]x)", R"(["]",[]])", 10},
      {"true \n", "true", 4},
      {R"("x\"y"  )", R"("x\"y")", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = DecodeFirstNumberLiterals(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    // dump serves here because none of the values read holds a number; a number is kept as a
    // binary value, which dump would not write as its digits, so the case below compares the
    // literal.
    EXPECT_EQ(read->value.dump(), c.first);
    EXPECT_EQ(read->end, c.end);
  }
  auto number = DecodeFirstNumberLiterals("12");
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(NumberLiteral(number->value), "12");
  // The end of the text ends a number as well as white space does.
  EXPECT_EQ(number->end, 2u);
  // An "x" straight after a scalar is an error, although the same "x" after the closing bracket of
  // an array was accepted above. A value cut short and an empty text give the same message.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"12x", "invalid character 'x' after top-level value"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& [text, message] : refused) {
    auto read = DecodeFirstNumberLiterals(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().Message(), message);
  }
}

}  // namespace
}  // namespace belmoric::base::gojson
