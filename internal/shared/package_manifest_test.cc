/*
 * Feeds manifest texts through a real file to ParsePackageManifest and checks the decoded fields
 * or the error message. The cases follow the parser's stages: accepted documents, content
 * refusals, failures in decoding or reading, and the size limit. The fixture writes each text to
 * the same path in its temporary directory, so one test can parse several texts in turn.
 */
#include "internal/shared/package_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/os_error.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/shared/test_fixtures.h"
#include "internal/shared/yaml_decode.h"

namespace belmoric::shared {
namespace {

using ::testing::StartsWith;

class ManifestTest : public ::testing::Test {
 protected:
  base::Result<PackageManifest> Parse(std::string_view yaml) {
    const auto path = dir_ / "manifest.yaml";
    testing::WriteFile(path, yaml);
    return ParsePackageManifest(path.string());
  }
  base::testing::TempDir dir_;
};

// The four fields required in every schema and nothing else. It has no schema_version, so a test
// of the file list checks must add schema_version: 2.
constexpr std::string_view kRequired =
    "plugin_name: db\nentrypoint: db-bin\nplugin_version: 1.2.3\nplatform: linux_amd64\n";

TEST_F(ManifestTest, ParsesEveryField) {
  auto manifest = Parse(R"(schema_version: 2
plugin_name: database
plugin_version: 1.10
platform: linux_amd64
start_mode: autostart
entrypoint: database
provides: [storage, kv]
requires: []
min_agent_version: 0.50.0
unknown_key: {ignored: true}
files:
  - {name: database, role: entrypoint}
  - {name: migrate, role: helper}
  - {name: schema.sql, role: data}
)");
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->SchemaVersion, 2);
  EXPECT_EQ(manifest->PluginName, "database");
  // Written without quotes, 1.10 must stay text: read as a number it would become 1.1.
  EXPECT_EQ(manifest->PluginVersion, "1.10");
  EXPECT_EQ(manifest->Platform, "linux_amd64");
  EXPECT_EQ(manifest->StartMode, "autostart");
  EXPECT_EQ(manifest->Entrypoint, "database");
  EXPECT_EQ(manifest->Provides, (std::vector<std::string>{"storage", "kv"}));
  // An empty list gives an optional that holds an empty vector, unlike an absent key, which leaves
  // it without a value.
  EXPECT_EQ(manifest->Requires, std::vector<std::string>{});
  EXPECT_EQ(manifest->MinAgentVersion, "0.50.0");
  EXPECT_EQ(manifest->Files,
            (std::vector<ManifestFile>{
                {"database", "entrypoint"}, {"migrate", "helper"}, {"schema.sql", "data"}}));
}

TEST_F(ManifestTest, WithoutSchemaVersionTheFileListIsNotChecked) {
  auto manifest = Parse(kRequired);
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->SchemaVersion, 0);
  EXPECT_TRUE(manifest->Files.empty());
  EXPECT_FALSE(manifest->Provides.has_value());

  // Under schema 2 the name a/b would be refused; schema 1 skips the file list checks, so the same
  // list is accepted.
  auto schema1 = Parse(std::string("schema_version: 1\n") + std::string(kRequired) +
                       "files: [{name: a/b, role: entrypoint}]\n");
  ASSERT_TRUE(schema1) << schema1.error().Message();
}

TEST_F(ManifestTest, Refusals) {
  // kRequired names db-bin as the entrypoint, so a case that lists db-bin as its one entrypoint
  // file fails only for the fault it adds.
  const std::string files2 = "schema_version: 2\n" + std::string(kRequired);
  struct Case {
    std::string yaml;
    std::string message;
  };
  // Texts that lack several fields pin the order of the checks: the first lacks plugin_name,
  // plugin_version and platform, and plugin_name is reported. A YAML null (~) counts as missing.
  // The NUL case is written as a YAML escape, and the message shows the decoded byte as \x00.
  // Roles are compared exactly, so Entrypoint with a capital is not counted and the total is 0.
  const Case cases[] = {
      {"entrypoint: x\n", "manifest missing required field: plugin_name"},
      {"plugin_version: 1\nplatform: p\n", "manifest missing required field: plugin_name"},
      {"plugin_name: db\nplatform: p\n", "manifest missing required field: entrypoint"},
      {"plugin_name: db\nentrypoint: e\nplugin_version: 1\n",
       "manifest missing required field: platform"},
      {"plugin_name: db\nentrypoint: e\nplatform: p\n",
       "manifest missing required field: plugin_version"},
      {"plugin_name: ~\nentrypoint: e\nplugin_version: 1\nplatform: p\n",
       "manifest missing required field: plugin_name"},
      {"plugin_name: db\nentrypoint: bin/agent\nplugin_version: 1\nplatform: p\n",
       R"(manifest entrypoint must be a base filename, got: "bin/agent")"},
      {"plugin_name: db\nentrypoint: ./agent\nplugin_version: 1\nplatform: p\n",
       R"(manifest entrypoint must be a base filename, got: "./agent")"},
      {"plugin_name: db\nentrypoint: agent/\nplugin_version: 1\nplatform: p\n",
       R"(manifest entrypoint must be a base filename, got: "agent/")"},
      {"plugin_name: db\nentrypoint: 'a\\b'\nplugin_version: 1\nplatform: p\n",
       R"(manifest entrypoint must be a base filename, got: "a\\b")"},
      {"plugin_name: db\nentrypoint: a..b\nplugin_version: 1\nplatform: p\n",
       R"(manifest entrypoint must be a base filename, got: "a..b")"},
      {"plugin_name: db\nentrypoint: \"a\\0b\"\nplugin_version: 1\nplatform: p\n",
       R"(manifest entrypoint must be a base filename, got: "a\x00b")"},
      {files2, "schema 2 manifest requires non-empty files[]"},
      {files2 + "files: []\n", "schema 2 manifest requires non-empty files[]"},
      {files2 + "files: [{name: db-bin, role: entrypoint}, {name: x/y, role: data}]\n",
       R"(manifest file name must be a base filename, got: "x/y")"},
      {files2 + "files: [{role: entrypoint}]\n",
       R"(manifest file name must be a base filename, got: "")"},
      {files2 + "files: [{name: db-bin, role: entrypoint}, {name: db-bin, role: helper}]\n",
       R"(duplicate file name in manifest: "db-bin")"},
      {files2 + "files: [{name: db-bin, role: entrypoint}, {name: b, role: entrypoint}]\n",
       "schema 2 manifest must have exactly one entrypoint file, got 2"},
      {files2 + "files: [{name: db-bin, role: helper}]\n",
       "schema 2 manifest must have exactly one entrypoint file, got 0"},
      {files2 + "files: [{name: db-bin, role: Entrypoint}]\n",
       "schema 2 manifest must have exactly one entrypoint file, got 0"},
      {files2 + "files: [{name: other, role: entrypoint}]\n",
       R"(entrypoint file name "other" does not match entrypoint field "db-bin")"},
      {files2 + "files: [{name: db-bin, role: entrypoint}, {name: install.complete, role: data}]\n",
       R"(manifest file name is reserved for the installer: "install.complete")"},
  };
  for (const Case& c : cases) {
    auto manifest = Parse(c.yaml);
    ASSERT_FALSE(manifest) << c.yaml;
    EXPECT_EQ(manifest.error().Message(), c.message) << c.yaml;
  }
}

TEST_F(ManifestTest, TypeErrorsAndUnreadableFiles) {
  // Each text fails while decoding, before the content checks: wrong kinds for the integer, the
  // lists and a list element, a repeated key, a root that is not a mapping, and a flow list left
  // open. A quoted "2" is a string and is not taken as an integer.
  const std::string wrong_kinds[] = {
      "schema_version: \"2\"\n" + std::string(kRequired),
      "schema_version: two\n" + std::string(kRequired),
      "schema_version: 2.5\n" + std::string(kRequired),
      "schema_version: [2]\n" + std::string(kRequired),
      std::string(kRequired) + "provides: storage\n",
      std::string(kRequired) + "files: {name: x}\n",
      std::string(kRequired) + "files: [x]\n",
      std::string(kRequired) + "plugin_name: again\n",
      "- a list\n",
      "plugin_name: [unclosed\n",
  };
  for (const std::string& yaml : wrong_kinds) {
    auto manifest = Parse(yaml);
    ASSERT_FALSE(manifest) << yaml;
    // Only the start is compared, because the line number and the detail after it depend on the
    // case.
    EXPECT_THAT(manifest.error().Message(), StartsWith("parse manifest YAML: yaml: line ")) << yaml;
  }
  // Hexadecimal 0x2 decodes to the integer 2, so the schema 2 checks run and the text needs a
  // valid file list.
  auto hex = Parse("schema_version: 0x2\n" + std::string(kRequired) +
                   "files: [{name: db-bin, role: entrypoint}]\n");
  ASSERT_TRUE(hex) << hex.error().Message();
  EXPECT_EQ(hex->SchemaVersion, 2);

  auto missing = ParsePackageManifest((dir_ / "absent.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "read manifest: open " + (dir_ / "absent.yaml").string() +
                                           ": no such file or directory");
  // Wrapping the error with the failed step must keep its cause, so that callers can still test
  // for a missing file.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST_F(ManifestTest, SizeBoundComesBeforeParsing) {
  // Padded with a comment to exactly the bound: still read and parsed.
  std::string at_bound(kRequired);
  at_bound += "#";
  // Fills up to one byte short of the bound, leaving room for the newline that makes it exactly
  // 1048576 bytes.
  at_bound.resize(YamlDecoder::kMaxDocumentBytes - 1, 'c');
  at_bound += "\n";
  auto accepted = Parse(at_bound);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->PluginName, "db");

  // One more newline makes 1048577 bytes, refused in the read step although the YAML itself would
  // still parse.
  auto refused = Parse(at_bound + "\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "read manifest: " + (dir_ / "manifest.yaml").string() +
                                           " is larger than 1048576 bytes");
}

}  // namespace
}  // namespace belmoric::shared
