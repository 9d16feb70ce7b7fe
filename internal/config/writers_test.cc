// The writers of the settings files: byte-exact results, kept permission bits, nothing left
// behind and nothing changed when they fail.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/config/file_io.h"

namespace belmoric::config {
namespace {

using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives success a text of its own, so that comparing with an expected error also fails when a call
// unexpectedly succeeds.
std::string WriteErrorText(const base::Result<>& result) {
  return result ? "<success>" : result.error().Message();
}

// Sets a restrictive file-creation mask for one test.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in the same call, which the destructor puts
  // back.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Each test gets a fresh directory, but the store belongs to the process, so tests load before
// they rely on its contents.
class MainFileWriterTest : public ::testing::Test {
 protected:
  // Loads `text` as the main file, sets `values` at run time and saves `keys`.
  base::Result<> SetAndSave(const std::string& text,
                            const std::vector<std::pair<std::string, Value>>& values,
                            const std::vector<std::string>& keys, mode_t mode = 0644) {
    // The file is rewritten and loaded on each call, so values set by an earlier case do not reach
    // the next.
    dir_.Write("belmoric.conf", text, mode);
    if (auto loaded = Load(path_); !loaded) return loaded;
    for (const auto& [key, value] : values) {
      if (auto set = Set(key, value); !set) return set;
    }
    // An error from any of the three steps is returned as it is, so the expected text also shows
    // which step refused.
    return SaveMainConfig(path_, keys);
  }

  // Declared before `path_`, whose initialiser uses it; members are initialised in declaration
  // order.
  TempDir dir_;
  const std::string path_ = dir_.File("belmoric.conf");
};

// The cases compare whole files, so a change to an untouched line fails as well. The first mixes a
// carriage return, a comment, a table header and a key without spaces around its equals sign to
// show that these stay byte for byte.
TEST_F(MainFileWriterTest, ReplacesLinesInPlaceAndAppendsNewKeys) {
  struct Case {
    std::string name;
    std::string before;
    std::vector<std::pair<std::string, Value>> values;
    std::vector<std::string> keys;
    std::string after;
  };
  // The alias cases show that the written name follows the store key: api_gateway.uem_host becomes
  // UEM_HOST even over a lower-case line, while the bare uem_host stays as it is and takes over
  // the UEM_HOST line.
  for (const Case& c : std::vector<Case>{
           {"in place, the rest byte for byte",
            "# settings\r\n\n  agent.plugin_dir = /old ; x\n; note\n[agent]\nother=1\n",
            {{"agent.plugin_dir", "/new"}},
            {"agent.plugin_dir"},
            "# settings\r\n\nagent.plugin_dir = /new\n; note\n[agent]\nother=1\n"},
           {"appended after a final line feed",
            "other = 1\n",
            {{"agent.heartbeat_interval_seconds", 45}},
            {"agent.heartbeat_interval_seconds"},
            "other = 1\n\nagent.heartbeat_interval_seconds = 45\n"},
           {"appended without a final line feed",
            "other = 1",
            {{"b.key", true}, {"a.key", "x"}},
            {"b.key", "a.key"},
            "other = 1\nb.key = true\na.key = x\n"},
           {"every line of the key, any case",
            "Agent.Plugin_Dir = /a\nagent.plugin_dir=/b\n",
            {{"agent.plugin_dir", "/c"}},
            {"Agent.Plugin_Dir"},
            "agent.plugin_dir = /c\nagent.plugin_dir = /c\n"},
           {"a key given twice is written once",
            "",
            {{"k", 1}, {"k", 2}},
            {"k", "K", "k"},
            "k = 2\n"},
           {"an alias replaces its own line",
            "UEM_HOST = old.invalid\n",
            {{"api_gateway.uem_host", "new.invalid"}},
            {"api_gateway.uem_host"},
            "UEM_HOST = new.invalid\n"},
           {"an alias replaces a lower-case line",
            "uem_host = old.invalid\n",
            {{"api_gateway.UEM_HOST", "new.invalid"}},
            {"api_gateway.UEM_HOST"},
            "UEM_HOST = new.invalid\n"},
           {"the bare key replaces the alias line with itself",
            "UEM_HOST = old.invalid\n",
            {{"uem_host", "new.invalid"}},
            {"uem_host"},
            "uem_host = new.invalid\n"},
           {"a line without equals sign is kept",
            "agent.plugin_dir\n",
            {{"agent.plugin_dir", "/x"}},
            {"agent.plugin_dir"},
            "agent.plugin_dir\n\nagent.plugin_dir = /x\n"},
           {"values in their file form",
            "",
            {{"list", Value::array({"a", "b"})}, {"flag", false}, {"n", -7}},
            {"list", "flag", "n", "absent.key"},
            "list = [a b]\nflag = false\nn = -7\nabsent.key = \n"},
       }) {
    SCOPED_TRACE(c.name);
    // The streamed operand runs only when the assertion fails; it repeats the whole step to obtain
    // the error text.
    ASSERT_TRUE(SetAndSave(c.before, c.values, c.keys))
        << WriteErrorText(SetAndSave(c.before, c.values, c.keys));
    EXPECT_EQ(dir_.Read("belmoric.conf"), c.after);
    // A temporary file left behind would show up as a second entry.
    EXPECT_THAT(dir_.Entries(), ElementsAre("belmoric.conf"));
  }
}

// Follows one line through two names: first written as UEM_HOST for the gateway key, then replaced
// by the bare key, whose value must not come back under the gateway key.
TEST_F(MainFileWriterTest, SavedAliasesReadBack) {
  ASSERT_TRUE(
      SetAndSave("", {{"api_gateway.uem_host", "backend.invalid"}}, {"api_gateway.uem_host"}));
  // Loading again makes the next check read the saved file instead of the value set in memory.
  ASSERT_TRUE(Load(path_));
  EXPECT_EQ(Get("api_gateway.uem_host"), Value("backend.invalid"));

  // The bare key takes the alias line's place, and is no alias when read back.
  ASSERT_TRUE(Set("uem_host", "bare"));
  ASSERT_TRUE(SaveMainConfig(path_, {"uem_host"}));
  ASSERT_TRUE(Load(path_));
  EXPECT_EQ(Get("uem_host"), Value("bare"));
  // The alias line is gone from the file, so the gateway key has no value after the load.
  EXPECT_EQ(Get("api_gateway.uem_host"), std::nullopt);
}

TEST_F(MainFileWriterTest, KeepsPermissionBitsWhateverTheCreationMask) {
  // This mask clears the group and other bits of files as they are created, so modes below survive
  // only if they are set explicitly.
  ScopedUmask mask(0077);
  ASSERT_TRUE(SetAndSave("UEM_DEPLOYMENT_KEY = old\n", {{"api_gateway.uem_deployment_key", "new"}},
                         {"api_gateway.uem_deployment_key"}, 0600));
  EXPECT_EQ(dir_.Mode("belmoric.conf"), 0600u);
  ASSERT_TRUE(SetAndSave("k = 1\n", {{"k", 2}}, {"k"}, 0664));
  // Under the mask a file created with 0664 would end up as 0600.
  EXPECT_EQ(dir_.Mode("belmoric.conf"), 0664u);

  // A new file, in directories that do not exist yet.
  const std::string fresh = dir_.File("new/dir/belmoric.conf");
  // No load in between: the value 2 comes from the store, although the main file loaded was
  // another one.
  ASSERT_TRUE(SaveMainConfig(fresh, {"k"}));
  EXPECT_EQ(dir_.Read("new/dir/belmoric.conf"), "k = 2\n");
  // A new file gets 0644 in full, where the mask alone would leave 0600.
  EXPECT_EQ(dir_.Mode("new/dir/belmoric.conf"), 0644u);
}

// The first value would put "b = c" on a line of its own, as a separate setting. In the third case
// a good key precedes the bad one, which shows that keys are checked before any is written.
TEST_F(MainFileWriterTest, RefusesBeforeWritingAnything) {
  const std::string before = "agent.plugin_dir = /keep\n";
  struct Case {
    std::vector<std::pair<std::string, Value>> values;
    std::vector<std::string> keys;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{{"agent.plugin_dir", "/a\nb = c"}},
            {"agent.plugin_dir"},
            "config key/value must not contain newline characters: key=\"agent.plugin_dir\""},
           {{{"agent.plugin_dir", "/a\rb"}},
            {"agent.plugin_dir"},
            "config key/value must not contain newline characters: key=\"agent.plugin_dir\""},
           {{},
            {"agent.plugin_dir", "bad-key"},
            "invalid config key \"bad-key\": contains invalid character '-'"},
           {{}, {""}, "empty config key"},
       }) {
    EXPECT_EQ(WriteErrorText(SetAndSave(before, c.values, c.keys)), c.error);
    // Both the text and the directory are checked, since a refusal must not leave a temporary file
    // either.
    EXPECT_EQ(dir_.Read("belmoric.conf"), before);
    EXPECT_THAT(dir_.Entries(), ElementsAre("belmoric.conf"));
  }
}

TEST_F(MainFileWriterTest, AMainFileThatCannotBeReadIsNotTakenAsEmpty) {
  // A loaded store with a changed value is needed, or the save would stop before it touches a
  // path.
  ASSERT_TRUE(Load(dir_.Write("belmoric.conf", "k = 1\n")));
  ASSERT_TRUE(Set("k", 2));

  // The name is taken by a directory: opening works, reading does not.
  std::filesystem::create_directory(dir_.File("taken.conf"));
  const std::string taken = dir_.File("taken.conf");
  // The message names the read, not the open, because a directory can be opened for reading.
  EXPECT_EQ(WriteErrorText(SaveMainConfig(taken, {"k"})),
            "failed to read config file '" + taken + "': read " + taken + ": is a directory");

  // A file stands where a directory of the path should be.
  const std::string below_file = path_ + "/belmoric.conf";
  // "Not a directory" is a different error from "does not exist", so it must not lead to a new
  // file.
  EXPECT_EQ(
      WriteErrorText(SaveMainConfig(below_file, {"k"})),
      "failed to read config file '" + below_file + "': open " + below_file + ": not a directory");
  // The loaded file still holds 1, since both saves were aimed at other paths.
  EXPECT_EQ(dir_.Read("belmoric.conf"), "k = 1\n");
  EXPECT_THAT(dir_.Entries(), ElementsAre("belmoric.conf", "taken.conf"));
}

TEST_F(MainFileWriterTest, DeleteRemovesEveryLineOfTheKeys) {
  dir_.Write("belmoric.conf", "# keep\nUEM_HOST = a\nuem_host = b\nother = 1\n  Agent.Custom = x\n",
             0600);
  // File keys compare without case, so the alias and the bare key share their lines.
  ASSERT_TRUE(DeleteMainConfigKeys(path_, {"api_gateway.uem_host", "agent.custom"}));
  // Both spellings of UEM_HOST and the indented, mixed-case line are gone, while the comment and
  // the unrelated key stay.
  EXPECT_EQ(dir_.Read("belmoric.conf"), "# keep\nother = 1\n");
  // The replaced file keeps 0600 and does not fall back to the mode of a new file.
  EXPECT_EQ(dir_.Mode("belmoric.conf"), 0600u);
  EXPECT_THAT(dir_.Entries(), ElementsAre("belmoric.conf"));

  dir_.Write("belmoric.conf", "other = 1");
  ASSERT_TRUE(DeleteMainConfigKeys(path_, {"other"}));
  // Removing the only line leaves no lines to join, and the result is a single line feed.
  EXPECT_EQ(dir_.Read("belmoric.conf"), "\n");
}

TEST_F(MainFileWriterTest, DeleteFailsWithoutChangingTheFile) {
  // The key appears here only in a comment and as a table header, and neither is a key's line.
  const std::string before = "# agent.plugin_dir = commented\n[agent.plugin_dir]\nother = 1\n";
  dir_.Write("belmoric.conf", before);
  EXPECT_EQ(WriteErrorText(DeleteMainConfigKeys(path_, {"agent.plugin_dir"})),
            "none of the requested keys found in config file");
  EXPECT_EQ(dir_.Read("belmoric.conf"), before);

  const std::string missing = dir_.File("missing.conf");
  // Deleting reads the permission bits first, so the message for a missing file speaks of stat.
  EXPECT_EQ(WriteErrorText(DeleteMainConfigKeys(missing, {"other"})),
            "failed to stat config file '" + missing + "': stat " + missing +
                ": no such file or directory");
  // The failed delete must not create the missing file.
  EXPECT_THAT(dir_.Entries(), ElementsAre("belmoric.conf"));
}

class OverrideWriterTest : public ::testing::Test {
 protected:
  // LoadAgent, unlike Load, records the override path that SetOverrideSetting looks up. An empty
  // main file is enough for it.
  void SetUp() override {
    dir_.Write("belmoric.conf", "");
    ASSERT_TRUE(LoadAgent(dir_.File("belmoric.conf")));
  }

  TempDir dir_;
  // The name expected beside the main file; the tests do not pass it to the writer, so they also
  // check how the path is derived.
  const std::string override_ = "belmoric-settings.conf";
};

// Builds a file from nothing over several calls, then loads it to show that the edited text means
// what was set.
TEST_F(OverrideWriterTest, EditsTablesLineByLine) {
  ASSERT_TRUE(SetOverrideSetting("logging", "level", "debug"));
  // The file did not exist, so the header is created with the key, and the text ends without a
  // line feed.
  EXPECT_EQ(dir_.Read(override_), "[logging]\nlevel = \"debug\"");
  EXPECT_EQ(dir_.Mode(override_), 0644u);

  ASSERT_TRUE(SetOverrideSetting("logging", "format", "json"));
  // The new key goes inside the existing table, above the older one, and no second [logging]
  // header appears.
  EXPECT_EQ(dir_.Read(override_), "[logging]\nformat = \"json\"\nlevel = \"debug\"");

  // Set in an order opposite to the expected one, so the position of each key in the file comes
  // from the writer and not from the calls.
  ASSERT_TRUE(SetOverrideSetting("logging.components", "agent-core:plugin-runtime", "trace"));
  ASSERT_TRUE(SetOverrideSetting("logging.components", "agent-core:*", "warn"));
  ASSERT_TRUE(SetOverrideSetting("logging.components", "*", "error"));
  // The dotted section gets a table of its own after a blank line. Its keys are quoted, since TOML
  // bare keys allow neither a colon nor an asterisk.
  EXPECT_EQ(
      dir_.Read(override_),
      "[logging]\nformat = \"json\"\nlevel = \"debug\"\n\n[logging.components]\n"
      "\"*\" = \"error\"\n\"agent-core:*\" = \"warn\"\n\"agent-core:plugin-runtime\" = \"trace\"");

  // The writer leaves the store alone, so a load is needed before the new values can be read.
  ASSERT_TRUE(LoadAgent(dir_.File("belmoric.conf")));
  EXPECT_EQ(Get("logging.level"), Value("debug"));
  // The keys read back without their quotes.
  EXPECT_EQ(
      Get("logging.components"),
      Value({{"*", "error"}, {"agent-core:*", "warn"}, {"agent-core:plugin-runtime", "trace"}}));
  EXPECT_THAT(dir_.Entries(), ElementsAre("belmoric-settings.conf", "belmoric.conf"));
}

// The same key name stands in two tables, so an edit that ignored the section would change the
// wrong line.
TEST_F(OverrideWriterTest, RewritesAnExistingKeyKeepingItsIndentation) {
  dir_.Write(override_,
             "# levels\r\n[logging]\n\t  level=\"info\" # was\nother = 1\n[agent]\nlevel = 3\n",
             0600);
  ASSERT_TRUE(SetOverrideSetting("logging", "level", "warn"));
  // Only the tab and spaces before the key survive from the old line; its trailing comment is
  // gone. The carriage return and the final line feed go too, as the text is rebuilt from scanned
  // lines.
  EXPECT_EQ(dir_.Read(override_),
            "# levels\n[logging]\n\t  level = \"warn\"\nother = 1\n[agent]\nlevel = 3");
  // The existing 0600 is kept, unlike the 0644 given to a file that is created.
  EXPECT_EQ(dir_.Mode(override_), 0600u);

  ASSERT_TRUE(SetOverrideSetting("agent", "level", "4"));
  // The value 4 is written bare, like the 3 it replaces, while words such as warn are quoted.
  EXPECT_EQ(dir_.Read(override_),
            "# levels\n[logging]\n\t  level = \"warn\"\nother = 1\n[agent]\nlevel = 4");
}

// Each case makes the edit produce text that does not parse as TOML: a table or key defined twice,
// a malformed header, or bytes that are not UTF-8. The check before the replacement must catch all
// of them.
TEST_F(OverrideWriterTest, NeverPutsAnUnreadableFileInPlace) {
  struct Case {
    std::string before;
    std::string section, key, value;
  };
  for (const Case& c : std::vector<Case>{
           // The header carries a comment, so a second table of the same name would be added.
           {"[logging] # main\nlevel = \"info\"\n", "logging", "level", "debug"},
           // The key is present in quoted form, so the bare form would be a second definition.
           {"[logging]\n\"level\" = \"info\"\n", "logging", "level", "debug"},
           {"", "bad]section", "level", "debug"},
           {"", "logging", "level", "invalid \xff utf-8"},
       }) {
    dir_.Write(override_, c.before);
    // Only the start is matched, because the parser's own message follows it.
    EXPECT_THAT(WriteErrorText(SetOverrideSetting(c.section, c.key, c.value)),
                StartsWith("updated override config file (TOML format) would not be valid"))
        << c.before;
    // The old text must still be there, including the empty file of the last two cases.
    EXPECT_EQ(dir_.Read(override_), c.before);
    EXPECT_THAT(dir_.Entries(), ElementsAre("belmoric-settings.conf", "belmoric.conf"));
  }
}

TEST_F(OverrideWriterTest, Refusals) {
  // A line feed in the value and a carriage return in the section are both refused, so neither
  // character nor argument is a special case.
  EXPECT_EQ(WriteErrorText(SetOverrideSetting("logging", "level", "de\nbug")),
            "override section/key/value must not contain newline characters");
  EXPECT_EQ(WriteErrorText(SetOverrideSetting("log\rging", "level", "debug")),
            "override section/key/value must not contain newline characters");

  // A directory in place of the file opens but cannot be read, so the error comes from the read
  // step.
  std::filesystem::create_directory(dir_.File(override_));
  EXPECT_EQ(WriteErrorText(SetOverrideSetting("logging", "level", "debug")),
            "failed to read override config file (TOML format): read " + dir_.File(override_) +
                ": is a directory");
  // Cleared so that the loads below do not meet the directory.
  std::filesystem::remove(dir_.File(override_));

  // After Load (the command line's load) no override path is known.
  ASSERT_TRUE(Load(dir_.File("belmoric.conf")));
  // Loading replaced the store, so the path recorded by the earlier LoadAgent no longer counts.
  EXPECT_EQ(WriteErrorText(SetOverrideSetting("logging", "level", "debug")),
            "override config path not set, cannot modify settings");

  // The directory is not created.
  ASSERT_TRUE(LoadAgent(dir_.File("gone/belmoric.conf")));
  const std::string gone = dir_.File("gone/belmoric-settings.conf");
  // The missing override file is taken as empty, so the call gets as far as the temporary file,
  // which cannot be created in a missing directory. The match stops at ".tmp." because a varying
  // suffix follows.
  EXPECT_THAT(WriteErrorText(SetOverrideSetting("logging", "level", "debug")),
              StartsWith("failed to write temp override config file (TOML format): open " + gone +
                         ".tmp."));
  // Neither the "gone" directory nor a temporary file was made.
  EXPECT_THAT(dir_.Entries(), ElementsAre("belmoric.conf"));
}

TEST(ReplaceFileTest, FailuresLeaveNoTemporaryFile) {
  TempDir dir;
  const base::ReplaceMessages messages{"write failed", "rename failed"};
  // A file cannot be renamed over a directory, so the write succeeds and the failure comes at the
  // last step, when a temporary file already exists.
  std::filesystem::create_directories(dir.File("target/inside"));
  auto result = ReplaceFile(dir.File("target"), "text", 0644, messages);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(),
              StartsWith("rename failed: rename " + dir.File("target") + ".tmp."));
  // The directory is still there, and the temporary file was removed after the failed rename.
  EXPECT_THAT(dir.Entries(), ElementsAre("target"));

  // A stale temporary file of an earlier process with this id does not block the write.
  const std::string stale = fmt::format("{}.tmp.{}", dir.File("file"), ::getpid());
  // Uses this process's own id, so the writer picks exactly this name for its temporary file.
  dir.Write(fmt::format("file.tmp.{}", ::getpid()), "stale");
  ASSERT_TRUE(ReplaceFile(dir.File("file"), "fresh", 0640, messages));
  // The content is the new text alone, so nothing of the stale file was kept.
  EXPECT_EQ(dir.Read("file"), "fresh");
  EXPECT_EQ(dir.Mode("file"), 0640u);
  // The rename moved the temporary file to its final name, so the stale name is free again.
  EXPECT_FALSE(std::filesystem::exists(stale));
}

}  // namespace
}  // namespace belmoric::config
