/*
 * Checks the JSON encoder, decoder and streaming writer against exact output bytes and exact error
 * texts. Stored reference records cover canonical form and its hash; hand-written tables then
 * cover string escapes, number forms, nesting limits, writer misuse and syntax errors. The
 * comparisons are byte for byte, so a change in escaping, key order or number format shows up even
 * where the JSON would mean the same.
 */
#include "internal/base/gojson.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/base/go_reference_vectors.h"

namespace belmoric::base::gojson {
namespace {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The byte must be unsigned: 0xAF gives the indexes 10 and 15, so "af", while a negative char
  // shifted right would index before the table.
  for (unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

TEST(GoJsonTest, CanonicalReferenceVectors) {
  for (const auto& record : base::testing::ReadGoReferenceVectors("canonical_json.jsonl")) {
    // The input is kept in base64 because a JSON string cannot carry arbitrary bytes, such as ones
    // that are not UTF-8.
    const std::string input = base::testing::DecodeBase64(record["input_b64"].get<std::string>());
    auto canonical = Canonical(input);
    SCOPED_TRACE(record.dump());
    // A record without "error" counts as one that must succeed. For an error record the loop moves
    // on, since there is no canonical text to compare.
    if (record.value("error", false)) {
      EXPECT_FALSE(canonical.has_value()) << *canonical;
      continue;
    }
    ASSERT_TRUE(canonical.has_value()) << canonical.error().Message();
    EXPECT_EQ(*canonical, record["canonical"].get<std::string>());
    EXPECT_EQ(Sha256Hex(*canonical), record["sha256"].get<std::string>());
  }
}

TEST(GoJsonTest, StringEscapes) {
  const struct {
    std::string text;
    const char* json;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xef\xbf\xbd \xc3\xa9 \xf0\x9f\x98\x80 / \\",
       "\"\xef\xbf\xbd \xc3\xa9 \xf0\x9f\x98\x80 / \\\\\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(GoJsonTest, FloatForms) {
  // The rows straddle the points where the form changes: 0.000001 is written out but 0.0000001
  // becomes 1e-7, and 1e20 is written out but 1e21 becomes 1e+21. A positive exponent has its plus
  // sign and a short one no padding zero. Digits are the fewest that read back as the same double,
  // which for 0.1 + 0.2 takes seventeen.
  const struct {
    double value;
    const char* json;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {-0.00000099, "-9.9e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e20, "1.23456789e+28"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, c.value).has_value());
    EXPECT_EQ(out, c.json);
  }
  const struct {
    double value;
    const char* error;
  } unsupported[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : unsupported) {
    // A non-empty start shows that a refused value leaves the output as it was.
    std::string out = "x";
    auto written = AppendFloat(out, c.value);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().Message(), c.error);
    EXPECT_EQ(out, "x");
  }
}

TEST(GoJsonTest, EncodesDynamicValues) {
  // Listed out of order on purpose of the check: nlohmann::json keeps its keys sorted, so they
  // come out as a, b, f, m, s, z, and the inner ones as i, n, u. The largest uint64 must keep all
  // its digits.
  const nlohmann::json value = {
      {"z", nlohmann::json::array()},
      {"a", {{"n", nullptr}, {"i", -7}, {"u", std::numeric_limits<std::uint64_t>::max()}}},
      {"m", nlohmann::json::object()},
      {"f", 2.5},
      {"b", true},
      {"s", "<"},
  };
  EXPECT_EQ(
      Encode(value).value(),
      R"({"a":{"i":-7,"n":null,"u":18446744073709551615},"b":true,"f":2.5,"m":{},"s":"\u003c","z":[]})");

  // One bad element fails the whole encoding, so no partial text is returned.
  auto nan = Encode(nlohmann::json::array({1, std::numeric_limits<double>::quiet_NaN()}));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  EXPECT_FALSE(Encode(nlohmann::json::binary({1, 2})).has_value());
}

TEST(GoJsonTest, DeepNestingNeedsNoDeepStack) {
  constexpr int kDepth = 200000;
  nlohmann::json value = nlohmann::json::array();
  // Moving matters here: a copy would walk the whole nest again in each round. The start value and
  // 200000 wraps make 200001 arrays of two brackets each, hence the size 2 * (kDepth + 1).
  for (int i = 0; i < kDepth; ++i)
    value = nlohmann::json::array({std::move(value)});
  auto encoded = Encode(value);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->size(), 2u * (kDepth + 1));
  EXPECT_EQ(encoded->substr(0, 3), "[[[");

  // The depth limit applies to reading: 10000 levels pass and 10001 are refused, though the
  // encoder above wrote far more.
  const std::string allowed = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(Canonical(allowed).value(), allowed);
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  auto refused = Decode(too_deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "exceeded max depth");
}

TEST(GoJsonTest, WriterKeepsMemberOrder) {
  Writer writer;
  // Members come out in the order of the calls, "timestamp" before "level". The object passed to
  // Value is the exception, being a nlohmann::json that sorts its own keys, so "b" and "a" come
  // out as "a" and "b", and 1.0 is written as 1.
  writer.BeginObject()
      .Key("timestamp")
      .Int(1797237067)
      .Key("level")
      .String("DEBUG-4")
      .Key("logs")
      .BeginArray()
      .EndArray()
      .Key("context")
      .Value({{"b", 1.0}, {"a", "x"}})
      .Key("ratio")
      .Float(1e-7)
      .Key("count")
      .Uint(3)
      .Key("ok")
      .Bool(false)
      .Key("none")
      .Null()
      .Key("raw")
      .Raw(R"({"k":[1,2]})")
      .Key("list")
      .BeginArray()
      .String("a")
      .BeginObject()
      .EndObject()
      .Int(-1)
      .EndArray()
      .EndObject();
  EXPECT_EQ(
      std::move(writer).Finish().value(),
      R"({"timestamp":1797237067,"level":"DEBUG-4","logs":[],"context":{"a":"x","b":1},)"
      R"("ratio":1e-7,"count":3,"ok":false,"none":null,"raw":{"k":[1,2]},"list":["a",{},-1]})");

  // A document need not be an object or array; one scalar is complete by itself.
  Writer scalar;
  scalar.String("only");
  EXPECT_EQ(std::move(scalar).Finish().value(), R"("only")");
}

TEST(GoJsonTest, WriterReportsMisuse) {
  // The calls chain without returning an error, so misuse surfaces only in Finish, which is called
  // on an rvalue and ends the writer's use.
  auto finish = [](auto build) {
    Writer writer;
    build(writer);
    return std::move(writer).Finish();
  };
  const struct {
    const char* name;
    Result<std::string> result;
  } cases[] = {
      {"key in array", finish([](Writer& w) { w.BeginArray().Key("k").EndArray(); })},
      {"value without key", finish([](Writer& w) { w.BeginObject().Int(1).EndObject(); })},
      {"key without value", finish([](Writer& w) { w.BeginObject().Key("k").EndObject(); })},
      {"mismatched end", finish([](Writer& w) { w.BeginObject().EndArray(); })},
      {"left open", finish([](Writer& w) { w.BeginArray().Int(1); })},
      {"two roots", finish([](Writer& w) { w.Int(1).Int(2); })},
      {"nothing", finish([](Writer&) {})},
      {"nan", finish([](Writer& w) {
         w.BeginArray().Float(std::numeric_limits<double>::quiet_NaN()).EndArray();
       })},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(c.result.has_value()) << c.name;
  // The index follows the table's order, with "nan" as the eighth entry; a row added before it
  // would shift the index.
  EXPECT_EQ(cases[7].result.error().Message(), "json: unsupported value: NaN");
}

TEST(GoJsonTest, DecodeErrorTexts) {
  // Input that stops too early gives the same text whatever was open, while a wrong character is
  // named along with what was being read. In "01" the 0 is already a whole number, so the 1 is
  // what follows the value. The byte order mark is reported by its first byte, 0xEF, shown as the
  // character U+00EF, which is \xc3\xaf in UTF-8.
  const struct {
    std::string document;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"}", "invalid character '}' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"[1e400]", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      // The syntax of the whole document is judged before any number is converted.
      {"[1e400,x]", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto decoded = Decode(c.document);
    ASSERT_FALSE(decoded.has_value()) << c.document;
    EXPECT_EQ(decoded.error().Message(), c.error) << c.document;
  }
}

TEST(GoJsonTest, DecodeValues) {
  auto decoded = Decode(R"( {"n":[1,-2.5e3,0],"s":"\u00e9\ud83d\ude00\n","a":1,"a":{"x":true}} )");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  const nlohmann::json& value = *decoded;
  // Plain Decode makes even the whole number 1 a double.
  EXPECT_TRUE(value["n"][0].is_number_float());
  EXPECT_EQ(value["n"][1].get<double>(), -2500.0);
  EXPECT_EQ(value["s"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(value["a"], nlohmann::json({{"x", true}}));
  EXPECT_EQ(value.size(), 3u);
  // An unpaired high surrogate followed by a second one: each reads as U+FFFD.
  EXPECT_EQ(Decode(R"("\ud800\ud800")").value(), "\xef\xbf\xbd\xef\xbf\xbd");
  // The low surrogate in front has no partner and is replaced; the two after it combine to
  // 0x10000, the first code point past 16 bits.
  EXPECT_EQ(Decode(R"("\udc00\ud800\udc00")").value(), "\xef\xbf\xbd\xf0\x90\x80\x80");
}

TEST(GoJsonTest, DecodeWithExactIntegersKeepsWholeNumbersExact) {
  auto decoded = DecodeWithExactIntegers(
      R"([18446744073709551615,-9223372036854775808,9007199254740993,0,-0,1.0,1e2,)"
      R"(18446744073709551616,-9223372036854775809])");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  const nlohmann::json& value = *decoded;
  EXPECT_TRUE(value[0].is_number_unsigned());
  EXPECT_EQ(value[0].get<std::uint64_t>(), 18446744073709551615u);
  // is_number_integer is true for unsigned values too, so the second test is what shows the number
  // was stored as signed.
  EXPECT_TRUE(value[1].is_number_integer() && !value[1].is_number_unsigned());
  EXPECT_EQ(value[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(value[2].get<std::uint64_t>(), 9007199254740993u);  // not a double's 2^53
  EXPECT_TRUE(value[3].is_number_unsigned());
  // An unsigned zero could not keep the minus sign; the check rules out just that form.
  EXPECT_FALSE(value[4].is_number_unsigned());
  // Fractions, exponents and whole numbers beyond 64 bits stay doubles.
  for (std::size_t i = 5; i < value.size(); ++i)
    EXPECT_TRUE(value[i].is_number_float()) << i;
  // Strings follow Decode: a byte that is not UTF-8 reads as U+FFFD.
  EXPECT_EQ(DecodeWithExactIntegers("{\"d\":\"caf\xe9\"}").value()["d"], "caf\xef\xbf\xbd");
  // Exact integers do not loosen the range of the rest: a number too large for a double still
  // fails with the text that Decode gives.
  EXPECT_EQ(DecodeWithExactIntegers("[1e400]").error().Message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
}

}  // namespace
}  // namespace belmoric::base::gojson
