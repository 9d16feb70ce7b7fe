/*
 * Tests the index code from the signature check down to the capability lists. SigningKey makes a
 * fresh key pair for the signature tests, which sign kIndex or a small document and pass the
 * bytes, signature and public key to VerifyAndParseRepoIndex. Tests about document content mostly
 * call ParseRepoIndexFromBytes directly, since no signature is needed there. Failures are compared
 * by message text, in full or in part, so rewording an error means changing the expectations here
 * too.
 */
#include "internal/shared/repo_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "internal/base/testing/temp_dir.h"
#include "internal/shared/test_fixtures.h"

namespace belmoric::shared {
namespace {

using Bytes = std::vector<unsigned char>;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Spelled out instead of taken from ErrRepoIndexSignature, so a change to the public wording makes
// a test fail.
constexpr std::string_view kRefused =
    "repo index signature verification failed \u2014 refusing to trust index";

Bytes ToBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// An Ed25519 key pair made for the test, signing with OpenSSL's one-shot API.
class SigningKey {
 public:
  // The checks here and in the methods below are EXPECT, not ASSERT, because ASSERT returns
  // without a value and so cannot be used in a constructor or in a function that returns
  // something.
  SigningKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    // Must start as null: keygen then allocates the key itself, and key_ takes ownership of it.
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
    key_.reset(key);
  }
  Bytes Public() const {
    Bytes out(32);
    // Goes in as the capacity of the buffer and comes back as the number of bytes written.
    size_t size = out.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &size), 1);
    return out;
  }
  Bytes Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The null digest selects pure Ed25519, matching the verifier. Naming a digest would make the
    // initialisation fail.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    Bytes out(64);
    size_t size = out.size();
    EXPECT_EQ(
        EVP_DigestSign(ctx.get(), out.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    return out;
  }

 private:
  // A function-pointer deleter has no usable default, so it is named here even while the pointer
  // is null.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

// The version names are unquoted on purpose of the checks below: 1.10 read as a number would
// become 1.1 and lose its entry. The document also covers an unknown key, a version without lists,
// a platform without versions and a plugin with an empty mapping.
constexpr std::string_view kIndex = R"(plugins:
  database:
    description: ignored
    platforms:
      linux_amd64:
        latest: 1.10
        versions:
          1.10:
            package: database/database-1.10-linux_amd64.bpkg
            sha256: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
            start_mode: autostart
            provides: [storage]
            requires: []
          1.9:
            package: database/database-1.9-linux_amd64.bpkg
      windows_amd64:
        latest: "1.0"
  monitoring: {}
)";

TEST(RepoIndex, VerifiesThenParses) {
  const SigningKey key;
  auto index = VerifyAndParseRepoIndex(ToBytes(kIndex), key.Sign(kIndex), key.Public());
  ASSERT_TRUE(index) << index.error().Message();
  const RepoPlatform& linux = index->Plugins.at("database").Platforms.at("linux_amd64");
  // The text survives as written, including the final zero.
  EXPECT_EQ(linux.Latest, "1.10");
  ASSERT_EQ(linux.Versions.size(), 2u);
  const RepoVersion& v = linux.Versions.at("1.10");
  EXPECT_EQ(v.Package, "database/database-1.10-linux_amd64.bpkg");
  EXPECT_EQ(v.SHA256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(v.StartMode, "autostart");
  EXPECT_EQ(v.Provides, std::vector<std::string>{"storage"});
  // An explicit [] gives a list that is present and empty, while version 1.9, which has no such
  // keys, gives an absent one.
  EXPECT_EQ(v.Requires, std::vector<std::string>{});
  EXPECT_FALSE(linux.Versions.at("1.9").Provides.has_value());
  // A plugin with an empty mapping is still listed.
  EXPECT_TRUE(index->Plugins.at("monitoring").Platforms.empty());
}

// Every row differs from a good call in the message, the signature or the key, and must end in the
// same refusal.
TEST(RepoIndex, RefusesAnythingButTheExactSignedBytes) {
  const SigningKey key;
  const SigningKey other;
  const Bytes signature = key.Sign(kIndex);
  std::string one_byte = std::string(kIndex);
  // Byte 20 is the line end after "database:" (9 bytes of "plugins:" and its line end, then 11
  // more). Flipping the lowest bit turns 0x0a into 0x0b, so the length stays the same and just one
  // bit differs.
  one_byte[20] ^= 0x01;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Two digits per byte, high half first, make 128 characters from the 64 bytes: 0xa7 becomes
  // "a7".
  for (unsigned char c : signature)
    hex += {kHex[c >> 4], kHex[c & 15]};
  // 64 bytes encode to 22 groups of 4, which is 88 characters. EVP_EncodeBlock also writes a
  // closing NUL, so 89 bytes are needed and 90 are enough. Its return value leaves the NUL out,
  // and the resize then cuts the buffer to 88.
  Bytes b64(90);
  b64.resize(EVP_EncodeBlock(b64.data(), signature.data(), signature.size()));

  struct Case {
    const char* what;
    std::string index;
    Bytes signature;
    Bytes public_key;
  };
  // A correct signature with one byte appended shows that the extra byte is not ignored.
  Bytes longer = signature;
  longer.push_back(0);
  // The last row proves the order of the steps: "plugins: [" is broken YAML, so if parsing came
  // first the error would be about the document and not the signature.
  const Case cases[] = {
      {"one byte changed", one_byte, signature, key.Public()},
      {"line end added", std::string(kIndex) + "\n", signature, key.Public()},
      {"63-byte signature", std::string(kIndex), Bytes(signature.begin(), signature.end() - 1),
       key.Public()},
      {"65-byte signature", std::string(kIndex), longer, key.Public()},
      {"empty signature", std::string(kIndex), Bytes(), key.Public()},
      {"hexadecimal signature", std::string(kIndex), ToBytes(hex), key.Public()},
      {"base64 signature", std::string(kIndex), b64, key.Public()},
      {"another key", std::string(kIndex), signature, other.Public()},
      {"garbage signed by another key", "plugins: [", other.Sign("plugins: ["), key.Public()},
  };
  for (const Case& c : cases) {
    auto index = VerifyAndParseRepoIndex(ToBytes(c.index), c.signature, c.public_key);
    ASSERT_FALSE(index) << c.what;
    EXPECT_EQ(index.error().Message(), kRefused) << c.what;
  }
}

// Checks that the verifier accepts what a separate tool produces, not just what this test's own
// signing helper makes. It needs an openssl command that knows Ed25519.
TEST(RepoIndex, SignatureFromTheOpensslCommandVerifies) {
  base::testing::TempDir dir;
  testing::WriteFile(dir / "index.yaml", kIndex);
  const std::string d = dir.path().string();
  // The && chain stops at the first command that fails. With -rawin, pkeyutl signs the file's
  // bytes themselves rather than taking them as a ready-made hash.
  testing::RunOrFail("cd '" + d +
                     "' && openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null && "
                     "openssl pkey -in key.pem -pubout -outform DER -out pub.der && "
                     "openssl pkeyutl -sign -rawin -inkey key.pem -in index.yaml -out index.sig");
  const std::string der = testing::ReadFile(dir / "pub.der");
  ASSERT_EQ(der.size(), 44u);  // 12 bytes of key type, then the raw 32-byte key
  // Dropping 12 of the 44 bytes leaves the 32 that the verifier requires.
  const Bytes public_key = ToBytes(std::string_view(der).substr(12));
  auto index = VerifyAndParseRepoIndex(ToBytes(kIndex),
                                       ToBytes(testing::ReadFile(dir / "index.sig")), public_key);
  ASSERT_TRUE(index) << index.error().Message();
  EXPECT_EQ(index->Plugins.size(), 2u);
}

// A good signature says who signed the bytes, not that they have the right shape. Each document is
// signed properly, so the error must come from the decoder.
TEST(RepoIndex, ValidSignatureStillNeedsAWellTypedDocument) {
  const SigningKey key;
  // The rows put a scalar where a list belongs, a list where a mapping or a string belongs, a list
  // at the root, a repeated key and an unclosed brace. The expected text names the target type
  // that the decoder was given.
  const std::pair<const char*, const char*> cases[] = {
      {"plugins:\n  db:\n    platforms:\n      linux_amd64:\n        versions:\n          1.0:\n"
       "            provides: storage\n",
       "cannot unmarshal"},
      {"plugins: [a, b]\n", "cannot unmarshal !!seq into map[string]shared.RepoPlugin"},
      {"plugins:\n  db:\n    platforms:\n      linux_amd64:\n        latest: [1.0]\n",
       "cannot unmarshal !!seq into string"},
      {"- just\n- a list\n", "cannot unmarshal !!seq into shared.RepoIndex"},
      {"plugins:\n  db: {}\n  db: {}\n", "mapping key \"db\" already defined"},
      {"plugins: {a: 1\n", "yaml: line"},
  };
  for (const auto& [document, want] : cases) {
    auto index = VerifyAndParseRepoIndex(ToBytes(document), key.Sign(document), key.Public());
    ASSERT_FALSE(index) << document;
    // Shows that the wrapping prefix is added once, in front of the decoder's own message.
    EXPECT_THAT(index.error().Message(), StartsWith("parse repo index: yaml: ")) << document;
    EXPECT_THAT(index.error().Message(), HasSubstr(want)) << document;
  }
}

TEST(RepoIndex, RefusesDocumentsThatExpandThroughAliases) {
  // A few kilobytes that stand for a hundred million decoded nodes: each level is a mapping of a
  // hundred aliases of the level below.
  auto hundred = [](const std::string& key, const std::string& value) {
    // Builds a flow mapping: key "k" with value "v" gives "{k0: v, k1: v, ... k99: v}".
    std::string mapping = "{";
    for (int i = 0; i < 100; ++i) {
      mapping += (i ? ", " : "") + key + std::to_string(i) + ": " + value;
    }
    return mapping + "}";
  };
  std::string list = "[";
  // The first item takes no comma, so this yields 100 copies of x.
  for (int i = 0; i < 100; ++i)
    list += i ? ", x" : "x";
  // YAML needs an anchor before its alias, so the levels are written from the innermost out. The
  // first three keys are unknown to the index and ignored. Decoding "plugins" would visit 100
  // plugins x 100 platforms x 100 versions x 100 capabilities, or 100,000,000 strings.
  const std::string bomb = "capabilities: &l " + list + "]\n" + "versions: &v " +
                           hundred("k", "{provides: *l}") + "\n" + "platforms: &p " +
                           hundred("q", "{versions: *v}") + "\n" +
                           "plugins: " + hundred("r", "{platforms: *p}") + "\n";
  // Keeps the example honest: the input itself must stay small, so a limit on its length would not
  // be what refuses it.
  ASSERT_LT(bomb.size(), 10000u);
  auto index = ParseRepoIndexFromBytes(bomb);
  ASSERT_FALSE(index);
  EXPECT_THAT(index.error().Message(), HasSubstr("document contains excessive aliasing"));
}

// A bare ~, the word null and a missing value are all nulls and leave a field empty or absent,
// whereas the quoted "null" is ordinary text.
TEST(RepoIndex, NullsAndAbsentKeys) {
  auto index = ParseRepoIndexFromBytes(
      "plugins:\n  db:\n    platforms:\n      linux_amd64:\n        latest: ~\n        versions:\n"
      "          1.0:\n            start_mode: null\n            provides: ~\n"
      "            requires:\n          2.0:\n            start_mode: \"null\"\n"
      "            provides: [\"null\"]\n            requires: []\n");
  ASSERT_TRUE(index) << index.error().Message();
  const RepoPlatform& p = index->Plugins.at("db").Platforms.at("linux_amd64");
  EXPECT_EQ(p.Latest, "");
  const RepoVersion& nulls = p.Versions.at("1.0");
  EXPECT_EQ(nulls.StartMode, "");
  EXPECT_FALSE(nulls.Provides.has_value());
  EXPECT_FALSE(nulls.Requires.has_value());
  const RepoVersion& texts = p.Versions.at("2.0");
  // The decoder accepts this text as it is; ValidateLifecycleMetadata is where such a start mode
  // would be refused.
  EXPECT_EQ(texts.StartMode, "null");
  EXPECT_EQ(texts.Provides, std::vector<std::string>{"null"});

  // An empty document is not an error: it gives an index without plugins.
  auto empty = ParseRepoIndexFromBytes("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Plugins.empty());
}

TEST(RepoIndex, LatestVersionInfo) {
  // The platform names say what is wrong with each entry. "single" and "blank" do have an entry
  // under the malformed name, so the version check and not the lookup has to stop them.
  auto index = ParseRepoIndexFromBytes(R"(
other: ignored
plugins:
  bare: {}
  db:
    platforms:
      single: {latest: 2, versions: {"2": {package: p}}}
      blank: {versions: {"": {package: p}}}
      textual: {latest: 1.2, versions: {1.2.0: {package: p}}}
      nopkg: {latest: 1.0, versions: {1.0: {sha256: x}}}
      up: {latest: 1.0, versions: {1.0: {package: ../db.bpkg}}}
      middle: {latest: 1.0, versions: {1.0: {package: a/../../db.bpkg}}}
      inname: {latest: 1.0, versions: {1.0: {package: a/db..bpkg}}}
      abs: {latest: 1.0, versions: {1.0: {package: /srv/db.bpkg}}}
      linux_amd64:
        latest: 3.1.4
        versions:
          3.1.4: {package: db/linux/db-3.1.4.bpkg, sha256: abc, start_mode: on-demand}
)");
  ASSERT_TRUE(index) << index.error().Message();
  // Each row gives a plugin, a platform and the message expected. They follow the order of the
  // checks in LatestVersionInfo, with four package paths at the end.
  const std::pair<std::pair<const char*, const char*>, const char*> failures[] = {
      {{"nope", "linux_amd64"}, R"(plugin "nope" not in repo index)"},
      {{"bare", "linux_amd64"}, R"(platform "linux_amd64" not in repo index for plugin "bare")"},
      {{"db", "darwin_arm64"}, R"(platform "darwin_arm64" not in repo index for plugin "db")"},
      {{"db", "single"}, R"(invalid version string in repo index for db/single: "2")"},
      {{"db", "blank"}, R"(invalid version string in repo index for db/blank: "")"},
      {{"db", "textual"}, R"(latest version "1.2" not found for db/textual)"},
      {{"db", "nopkg"}, "empty package path in repo index for db/nopkg"},
      {{"db", "up"}, R"(unsafe package path in repo index: "../db.bpkg")"},
      {{"db", "middle"}, R"(unsafe package path in repo index: "a/../../db.bpkg")"},
      {{"db", "inname"}, R"(unsafe package path in repo index: "a/db..bpkg")"},
      {{"db", "abs"}, R"(unsafe package path in repo index: "/srv/db.bpkg")"},
  };
  for (const auto& [where, message] : failures) {
    auto latest = index->LatestVersionInfo(where.first, where.second);
    ASSERT_FALSE(latest) << where.first << "/" << where.second;
    EXPECT_EQ(latest.error().Message(), message);
  }
  // This entry has no capability lists and a short sha256, yet it is returned: the lookup does not
  // judge those fields.
  auto latest = index->LatestVersionInfo("db", "linux_amd64");
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->Version, "3.1.4");
  EXPECT_EQ(latest->Entry.Package, "db/linux/db-3.1.4.bpkg");
  EXPECT_EQ(latest->Entry.StartMode, "on-demand");

  // Without a "plugins" key the index parses, and the lookup then reports the plugin as missing.
  auto nothing = ParseRepoIndexFromBytes("unrelated: 1\n");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->LatestVersionInfo("db", "linux_amd64").error().Message(),
            R"(plugin "db" not in repo index)");
}

// Runs both validators on the same version. Their results differ in just one row, the valid
// on-demand one, because the autostart check repeats the lifecycle check first.
TEST(RepoIndex, LifecycleMetadata) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    std::string start_mode;
    List provides;
    List required;
    // An absent message means that the validator must succeed.
    std::optional<std::string> lifecycle_error;
    std::optional<std::string> autostart_error;
  };
  // Absent and empty are separate inputs here: an absent list is missing metadata, while an empty
  // one is fine for requires and an error for provides.
  const List none;
  const List empty = std::vector<std::string>{};
  const List storage = std::vector<std::string>{"storage"};
  const std::string missing = R"(plugin "db" is missing lifecycle metadata)";
  // Two rows mark the edge of trimming: "a" and " a" pass as different entries, while a space, a
  // tab and a no-break space together count as blank.
  const Case cases[] = {
      {"autostart", storage, empty, std::nullopt, std::nullopt},
      {"on-demand", storage, empty, std::nullopt,
       R"(plugin "db" start_mode "on-demand" is not autostart)"},
      {"", storage, empty, missing, missing},
      {"autostart", none, empty, missing, missing},
      {"autostart", storage, none, missing, missing},
      {"Autostart", storage, empty, R"(plugin "db" has invalid start_mode "Autostart")",
       R"(plugin "db" has invalid start_mode "Autostart")"},
      {"autostart", empty, empty, R"(plugin "db": provides must contain at least one capability)",
       R"(plugin "db": provides must contain at least one capability)"},
      {"autostart", std::vector<std::string>{"a", " a"}, empty, std::nullopt, std::nullopt},
      {"autostart", std::vector<std::string>{"a", "a"}, empty,
       R"(plugin "db": provides contains duplicate capability "a")",
       R"(plugin "db": provides contains duplicate capability "a")"},
      {"autostart", std::vector<std::string>{"a", " \t\u00a0"}, empty,
       R"(plugin "db": provides contains an empty capability)",
       R"(plugin "db": provides contains an empty capability)"},
      {"autostart", storage, std::vector<std::string>{"x", "x"},
       R"(plugin "db": requires contains duplicate capability "x")",
       R"(plugin "db": requires contains duplicate capability "x")"},
      {"autostart", storage, std::vector<std::string>{""},
       R"(plugin "db": requires contains an empty capability)",
       R"(plugin "db": requires contains an empty capability)"},
  };
  for (const Case& c : cases) {
    // Package and SHA256 stay empty, which these validators do not look at.
    RepoVersion version;
    version.StartMode = c.start_mode;
    version.Provides = c.provides;
    version.Requires = c.required;
    auto lifecycle = version.ValidateLifecycleMetadata("db");
    auto autostart = version.ValidateAutostartMetadata("db");
    // Turns success into nullopt and failure into its message, so one comparison covers both
    // outcomes.
    EXPECT_EQ(lifecycle ? std::nullopt : std::optional(lifecycle.error().Message()),
              c.lifecycle_error);
    EXPECT_EQ(autostart ? std::nullopt : std::optional(autostart.error().Message()),
              c.autostart_error);
  }
}

}  // namespace
}  // namespace belmoric::shared
