/*
 * Drives the configuration store client through a fake caller, with no store behind it: an
 * operation hands over a method name and a JSON request, which the fake notes before it returns a
 * prepared reply. The tests pin both directions, the exact bytes of the requests and the
 * conversion of replies into entries, declarations and error texts. A reply must be set before the
 * call that reads it and stays in force until it is replaced. Error texts are compared whole, or
 * by their start where the reader adds detail of its own.
 */
#include "plugin-sdk/sdk/config_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace belmoric::sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Only whether the operation failed, and how.
template <class T>
base::Result<> Outcome(const base::Result<T>& result) {
  // Drops the value, so that operations with different result types fit the single function type
  // of the case table below.
  if (!result) return base::Fail(result.error());
  return {};
}

// A caller that records each request and answers with a fixed reply (or fails).
struct FakeCaller {
  // Method name and request text in call order; an empty list shows that nothing was sent.
  std::vector<std::pair<std::string, std::string>> requests;
  // This default suits operations that return a mere status; a test that reads data replaces it
  // with a reply of the matching shape.
  base::Result<std::string> reply = std::string(R"({"success":true})");

  std::shared_ptr<ConfigStore> Store() {
    // The lambda keeps a plain pointer to this fake, so the fake must stay in place and outlive
    // the store. The tests declare the caller before the store, which destroys it last.
    return NewConfigStoreWithCaller([this](const std::string& method, const std::string& request) {
      requests.emplace_back(method, request);
      return reply;
    });
  }
};

// Runs every operation against one store and compares the whole list, so that a request too many,
// too few or out of order fails as well.
TEST(ConfigStoreTest, EachRequestIsWrittenByteForByte) {
  FakeCaller caller;
  auto store = caller.Store();
  // The trailing 0x01 makes this no valid JSON, which shows that the document travels as plain
  // bytes. Its 12 bytes give 16 base64 digits without padding, while the two bytes of "ab" give
  // "YWI=" with one pad. The "+" among the digits pins the standard alphabet; the URL-safe one
  // would write "-".
  const std::string actual = "{\"a\":\"<&>\"}\x01";
  // The version is 2^64 - 1, the largest there is; a detour through a double would round it up to
  // 2^64.
  ASSERT_TRUE(store->SetApplied("agent.x", actual, 18446744073709551615u, "h", 3).has_value());
  ASSERT_TRUE(store->SetStored("agent.x", "ab", 2, "").has_value());
  ASSERT_TRUE(store->SetRejected("agent.x", 4).has_value());
  // Zero and empty values are written out, not left away: the expected requests carry "version":0,
  // "hash":"" and "owner_plugin":"".
  ASSERT_TRUE(store->ClearStored("agent.x", 0).has_value());
  ASSERT_TRUE(store->Delete("a\"b").has_value());
  ASSERT_TRUE(store->DeleteByOwner("").has_value());
  ASSERT_TRUE(store
                  ->Declare({.ConfigType = "agent.x",
                             .Schema = "{ \"z\" : 1.50, \"a\" : [ \"<b> \\\" \" ] }",
                             .Version = "0.0.0",
                             .OwnerPlugin = "ignored",
                             .DeclaredAt = std::nullopt})
                  .has_value());
  caller.reply = std::string(R"({"found":false})");
  ASSERT_TRUE(store->Get("agent.x").has_value());
  caller.reply = std::string(R"({"entries":[]})");
  ASSERT_TRUE(store->List().has_value());
  caller.reply = std::string(R"({"declarations":[]})");
  ASSERT_TRUE(store->ListDeclarations().has_value());
  caller.reply = std::string(R"({"hash":"x"})");
  ASSERT_TRUE(store->DeclarationsHash().has_value());

  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(
      caller.requests,
      ElementsAre(
          P{"set_applied_config",
            R"({"config_type":"agent.x","actual":"eyJhIjoiPCY+In0B","version":18446744073709551615,"hash":"h","consumed_stored_version":3})"},
          P{"set_stored_config",
            R"({"config_type":"agent.x","config":"YWI=","version":2,"hash":""})"},
          P{"set_rejected_config", R"({"config_type":"agent.x","version":4})"},
          P{"clear_stored_config", R"({"config_type":"agent.x","version":0})"},
          P{"delete_config", R"({"config_type":"a\"b"})"},
          P{"delete_configs_by_owner", R"({"owner_plugin":""})"},
          P{"declare_config_type",
            R"({"config_type":"agent.x","schema":{"z":1.50,"a":["\u003cb\u003e \" "]},"version":"0.0.0"})"},
          P{"get_config", R"({"config_type":"agent.x"})"}, P{"list_configs", "{}"},
          P{"list_config_declarations", "{}"}, P{"config_declarations_hash", "{}"}));
}

TEST(ConfigStoreTest, GetConvertsTheEntry) {
  FakeCaller caller;
  auto store = caller.Store();
  // "YWI=" is the base64 of "ab" and "e30=" that of "{}"; the unknown key "extra" must not fail
  // the reply.
  caller.reply = std::string(
      R"({"entry":{"config_type":"agent.x","stored_config":"YWI=","stored_version":18446744073709551615,)"
      R"("stored_hash":"s","stored_at":0,"applied_config":"e30=","applied_version":5,"applied_hash":"h",)"
      R"("applied_at":-62135596800,"rejected_version":4,"updated_at":9223372036854775807,"extra":[1]},)"
      R"("found":true})");
  auto entry = store->Get("agent.x");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(entry.has_value()) << entry.error().Message();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->StoredConfig, "ab");
  EXPECT_EQ((*entry)->StoredVersion, 18446744073709551615u);
  EXPECT_EQ((*entry)->StoredAt.time_since_epoch().count(), 0);
  EXPECT_EQ((*entry)->AppliedConfig, "{}");
  // Times before the epoch are negative. This one and the largest 64-bit value below fit only
  // because the clock counts seconds; in nanoseconds both would overflow.
  EXPECT_EQ((*entry)->AppliedAt.time_since_epoch().count(), -62135596800);
  EXPECT_EQ((*entry)->UpdatedAt.time_since_epoch().count(), 9223372036854775807);
  EXPECT_EQ((*entry)->RejectedVersion, 4u);
}

// Pairs one reply with one operation and states the text that the caller of the store sees. A
// status reply with success false fails even without a text, and its message then ends after
// "failed: ".
TEST(ConfigStoreTest, ReplyEdgeCases) {
  const struct {
    std::string name;
    std::string reply;
    std::function<base::Result<>(ConfigStore&)> operation;
    std::string error;  // empty: no error; a trailing "*" compares the start only
  } cases[] = {
      {"found without entry is none", R"({"found":true})",
       [](ConfigStore& s) -> base::Result<> {
         // Written out rather than passed through Outcome, because success alone is not enough
         // here: the result must also hold no entry.
         auto got = s.Get("t");
         if (!got) return base::Fail(got.error());
         return got->has_value() ? base::Fail(base::Error("entry")) : base::Result<>();
       },
       ""},
      {"error text wins over found", R"({"found":true,"entry":{},"error":"locked"})",
       [](ConfigStore& s) { return Outcome(s.Get("t")); }, "get_config for t: locked"},
      {"status false without text", R"({"success":false})",
       [](ConfigStore& s) { return s.SetRejected("t", 1); }, "set_rejected_config failed: "},
      {"status false with text", R"({"success":false,"error":"no row"})",
       [](ConfigStore& s) { return s.ClearStored("t", 1); }, "clear_stored_config failed: no row"},
      {"empty reply", "", [](ConfigStore& s) { return s.Delete("t"); },
       "decode delete_config response: unexpected end of JSON input"},
      {"not JSON", "nope", [](ConfigStore& s) { return s.SetStored("t", "", 1, ""); },
       "decode set_stored_config response: invalid character*"},
      {"negative version", R"({"found":true,"entry":{"applied_version":-1}})",
       [](ConfigStore& s) { return Outcome(s.Get("t")); },
       "decode get_config response: value of \"applied_version\" is not a whole number*"},
      {"fractional version", R"({"found":true,"entry":{"stored_version":1.0}})",
       [](ConfigStore& s) { return Outcome(s.Get("t")); },
       "decode get_config response: value of \"stored_version\"*"},
      {"time beyond 64 bits", R"({"entries":[{"updated_at":9223372036854775808}]})",
       [](ConfigStore& s) { return Outcome(s.List()); },
       "decode list_configs response: value of \"updated_at\"*"},
      {"bytes that are no base64", R"({"entries":[{"stored_config":"YW"}]})",
       [](ConfigStore& s) { return Outcome(s.List()); },
       "decode list_configs response: value of \"stored_config\": illegal base64 data*"},
      {"list error", R"({"entries":[],"error":"busy"})",
       [](ConfigStore& s) { return Outcome(s.List()); }, "list_configs: busy"},
      {"declarations error", R"({"error":"busy"})",
       [](ConfigStore& s) { return Outcome(s.ListDeclarations()); },
       "list_config_declarations: busy"},
      {"hash error", R"({"hash":"x","error":"busy"})",
       [](ConfigStore& s) { return Outcome(s.DeclarationsHash()); },
       "config_declarations_hash: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCaller caller;
    caller.reply = c.reply;
    auto store = caller.Store();
    auto result = c.operation(*store);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().Message();
    } else if (c.error.ends_with('*')) {
      // ASSERT rather than EXPECT, since the next line reads an error that a successful result
      // does not have.
      ASSERT_FALSE(result.has_value());
      // Cuts off the "*" marker, so that "list_configs*" would be compared as "list_configs".
      EXPECT_THAT(result.error().Message(), StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), c.error);
    }
  }
}

// The schema is checked while the request is being built, so "{oops" stops Declare before the
// caller is reached.
TEST(ConfigStoreTest, InvalidSchemaFailsBeforeAnythingIsSentAndCallerFailuresAreWrapped) {
  FakeCaller caller;
  auto store = caller.Store();
  auto declared = store->Declare({.ConfigType = "t", .Schema = "{oops", .Version = "1"});
  ASSERT_FALSE(declared.has_value());
  EXPECT_THAT(declared.error().Message(), StartsWith("marshal declare_config_type request: "));
  EXPECT_TRUE(caller.requests.empty());

  // A failure of the call itself reads "get_config RPC: ...", distinct from a reply with an error
  // text ("get_config for t: ...") and from an unreadable one ("decode get_config response: ...").
  caller.reply = base::Fail(base::Error("receive time out"));
  EXPECT_EQ(store->Get("t").error().Message(), "get_config RPC: receive time out");
}

TEST(ConfigStoreTest, DeclarationsAreConverted) {
  FakeCaller caller;
  auto store = caller.Store();
  // The second schema is the bare value true, which is valid JSON though no object, and its
  // declaration lacks a time, which must give none rather than the epoch.
  caller.reply = std::string(
      R"({"declarations":[{"config_type":"a","schema":{"type":"object"},"version":"1","owner_plugin":"p","declared_at":7},)"
      R"({"config_type":"b","schema":true,"version":"2"}]})");
  auto declarations = store->ListDeclarations();
  ASSERT_TRUE(declarations.has_value()) << declarations.error().Message();
  ASSERT_EQ(declarations->size(), 2u);
  EXPECT_EQ((*declarations)[0].Schema, R"({"type":"object"})");
  EXPECT_EQ((*declarations)[0].OwnerPlugin, "p");
  EXPECT_EQ((*declarations)[0].DeclaredAt->time_since_epoch().count(), 7);
  EXPECT_EQ((*declarations)[1].Schema, "true");
  EXPECT_FALSE((*declarations)[1].DeclaredAt.has_value());
}

// A raw byte that is not UTF-8 reads as U+FFFD where it stands; the rest of the reply is kept.
TEST(ConfigStoreTest, InvalidUtf8InARepliedStringBecomesTheReplacementCharacter) {
  FakeCaller caller;
  auto store = caller.Store();
  // 0xE9 opens a three-byte sequence that the closing quote cuts short. Just that byte is
  // replaced, by 0xEF 0xBF 0xBD, and the quote still ends the string.
  caller.reply = std::string(
      "{\"declarations\":[{\"config_type\":\"a\",\"schema\":{\"description\":\"caf\xe9\"},"
      "\"version\":\"1\"},{\"config_type\":\"b\",\"schema\":{},\"version\":\"2\"}]}");
  auto declarations = store->ListDeclarations();
  ASSERT_TRUE(declarations.has_value()) << declarations.error().Message();
  ASSERT_EQ(declarations->size(), 2u);
  EXPECT_EQ((*declarations)[0].Schema, "{\"description\":\"caf\xef\xbf\xbd\"}");
  EXPECT_EQ((*declarations)[1].ConfigType, "b");

  // 9007199254740993 is 2^53 + 1; a double would turn it into 9007199254740992, so the version
  // must stay an integer even in a reply with a bad byte.
  caller.reply = std::string(
      "{\"entry\":{\"config_type\":\"t\xff\",\"applied_version\":9007199254740993},"
      "\"found\":true}");
  auto entry = store->Get("t");
  ASSERT_TRUE(entry.has_value()) << entry.error().Message();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->ConfigType, "t\xef\xbf\xbd");
  EXPECT_EQ((*entry)->AppliedVersion, 9007199254740993u);
}

// A byte field written in wrapped lines, as some encoders write base64.
TEST(ConfigStoreTest, BytesInWrappedBase64AreRead) {
  FakeCaller caller;
  auto store = caller.Store();
  // In the raw string \n and \r\n are JSON escapes, so the line breaks appear only once the JSON
  // is decoded. One follows the padding, the other splits a group of four digits.
  caller.reply = std::string(
      R"({"entry":{"stored_config":"e30=\n","applied_config":"YW\r\nI="},"found":true})");
  auto entry = store->Get("t");
  ASSERT_TRUE(entry.has_value()) << entry.error().Message();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->StoredConfig, "{}");
  EXPECT_EQ((*entry)->AppliedConfig, "ab");
}

}  // namespace
}  // namespace belmoric::sdk
