/*
 * Checks the settings store through its public functions, mostly by writing real configuration
 * files to a scratch directory and loading them. The store belongs to the process and outlives
 * each test, so a test loads before it reads and does not rely on what an earlier one left. The
 * one test of the state before a load runs in a separate process. The rest cover how layers rank
 * and merge, changes and deletions, path handling, load errors, skipped lines and reads during
 * writes.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/testing/temp_dir.h"

namespace belmoric::config {
namespace {

using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives a success a text of its own, so comparing it with an expected error fails readably instead
// of asking a successful result for its error.
std::string ErrorText(const base::Result<>& result) {
  return result ? "<success>" : result.error().Message();
}

// A key that is not found fails the test but still returns a null Value, so the comparison that
// follows runs without touching an empty optional. ASSERT_TRUE cannot be used in a function that
// returns a value.
Value Found(std::string_view key) {
  std::optional<Value> value = Get(key);
  EXPECT_TRUE(value.has_value()) << key;
  return value.value_or(Value());
}

// Each test gets its own `dir_`, while the store behind the tested functions is shared by all of
// them.
class StoreTest : public ::testing::Test {
 protected:
  // A load of a main file (and override file) written into the scratch directory.
  void LoadWith(const std::string& main_text,
                const std::optional<std::string>& override_text = {}) {
    dir_.Write("belmoric.conf", main_text);
    // A test may call LoadWith several times. Without this removal, the override text of an
    // earlier call would still apply to a later call that passes none. Removing a file that is not
    // there is no error.
    std::filesystem::remove(dir_.File("belmoric-settings.conf"));
    if (override_text) dir_.Write("belmoric-settings.conf", *override_text);
    ASSERT_TRUE(LoadAgent(dir_.File("belmoric.conf")));
  }

  TempDir dir_;
};

// Runs in a process of its own, so that no other test has loaded the store yet.
TEST(StoreBeforeLoadDeathTest, EveryKeyIsUnknownAndChangesAreRefused) {
  // This style starts the test binary afresh for the child, where a plain fork would inherit a
  // store that earlier tests had already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = !IsLoaded() && !Get("agent.plugin_dir").has_value();
        for (auto result : {Set("agent.plugin_dir", "x"), Delete("agent.plugin_dir"),
                            SaveMainConfig("/nonexistent/belmoric.conf", {"agent.plugin_dir"}),
                            SetOverrideSetting("logging", "level", "debug")}) {
          // The child can report only through its exit code, so every outcome is folded into `ok`.
          // The four calls must all fail with the same message.
          ok = ok && !result && result.error().Message() == "config not loaded - call Load() first";
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreTest, DefaultsHoldExactlyTheBuiltInTable) {
  // LoadAgent accepts a main file that does not exist, which leaves the built-in values to be
  // read.
  ASSERT_TRUE(LoadAgent(dir_.File("missing.conf")));
  const std::vector<std::pair<std::string, Value>> expected = {
      {"agent.plugin_dir", "/usr/lib/belmoric-agent/plugins"},
      {"agent.heartbeat_interval_seconds", 30},
      {"agent.plugin_start_timeout_seconds", 60},
      {"agent.rpc_default_timeout_seconds", 10},
      {"agent.plugins", {"database", "api-gateway", "auditor", "monitoring"}},
      {"database.db_file_path", "/var/lib/belmoric-agent/data/belmoric_database.db"},
      {"logging.level", "info"},
      {"logging.format", "text"},
      {"logging.add_source", false},
      {"logging.outputs", Value::array({{{"type", "file"},
                                         {"config",
                                          {{"path", "/var/log/belmoric-agent/agent.log"},
                                           {"max_size", 100},
                                           {"max_age", 7},
                                           {"max_files", 3},
                                           {"compress", true}}}},
                                        {{"type", "stderr"}, {"config", {{"level", "warn"}}}}})},
      {"power_events.sleep.keep_running_plugins", Value::array()},
      {"power_events.sleep.stop_plugins", true},
      {"power_events.sleep.notify_backend", true},
      {"power_events.suspend.keep_running_plugins", Value::array()},
      {"power_events.suspend.stop_plugins", true},
      {"power_events.suspend.notify_backend", true},
      {"power_events.hibernate.keep_running_plugins", Value::array()},
      {"power_events.hibernate.stop_plugins", true},
      {"power_events.hibernate.notify_backend", true},
      {"power_events.resume.notify_backend", true},
      {"power_events.screen_off.stop_plugins", false},
      {"power_events.screen_off.notify_backend", true},
      {"power_events.screen_on.notify_backend", true},
  };
  for (const auto& [key, value] : expected)
    EXPECT_EQ(Found(key), value) << key;
  // Equality between numbers would also accept 30.0, so the integer type is checked separately.
  EXPECT_TRUE(Found("agent.heartbeat_interval_seconds").is_number_integer());

  // The section reads show nothing beyond the table.
  EXPECT_EQ(Found("power_events").size(), 6u);
  // Index 5 is the "database.db_file_path" row of the table above; adding or moving rows before it
  // means changing this index.
  EXPECT_EQ(Found("database"), Value({{"db_file_path", expected[5].second}}));
  EXPECT_FALSE(Get("logging.components").has_value());
  EXPECT_FALSE(Get("agent.plugins.restart_policy").has_value());
  // The version is no default: it appears only after SetAgentVersion or another value under that
  // key.
  EXPECT_FALSE(Get("agent.version").has_value());
}

TEST_F(StoreTest, HigherLayersWinAndKeysIgnoreCase) {
  LoadWith("agent.heartbeat_interval_seconds = 45\n");
  // The main file yields text, so 45 reads back as "45", while the TOML override below yields the
  // number 50.
  EXPECT_EQ(Found("agent.heartbeat_interval_seconds"), "45");

  LoadWith("agent.heartbeat_interval_seconds = 45\n", "[agent]\nheartbeat_interval_seconds = 50\n");
  EXPECT_EQ(Found("agent.heartbeat_interval_seconds"), 50);
  // The key is set in one spelling and read in another, and the run-time 60 covers both the
  // override's 50 and the main file's 45.
  ASSERT_TRUE(Set("Agent.Heartbeat_Interval_Seconds", 60));
  EXPECT_EQ(Found("AGENT.heartbeat_interval_seconds"), 60);

  ASSERT_TRUE(Set("Agent.Plugin_Dir", "/opt/plugins"));
  EXPECT_EQ(Found("agent.plugin_dir"), "/opt/plugins");
}

// A section is put together from single keys, each taken from its highest layer: here "level"
// comes from the override file and "format", "add_source" and "outputs" from the defaults.
TEST_F(StoreTest, SectionReadsAssembleEveryLayer) {
  LoadWith("", "[logging]\nlevel = \"debug\"\n");
  Value logging = Found("logging");
  EXPECT_EQ(logging["level"], "debug");
  EXPECT_EQ(logging["format"], "text");
  EXPECT_EQ(logging["add_source"], false);
  EXPECT_EQ(logging["outputs"][0]["type"], "file");
  EXPECT_FALSE(logging.contains("components"));

  // This load has no override file, so "debug" is gone. The dotted key and the section read must
  // agree on the main file's value.
  LoadWith("logging.level = warn\n");
  EXPECT_EQ(Found("logging.level"), "warn");
  EXPECT_EQ(Found("logging")["level"], "warn");
}

// The run-time list under "agent.plugins" and the main file's key below it live side by side:
// setting the list neither hides nor removes "restart_policy".
TEST_F(StoreTest, AKeyAndTheKeysBelowItAreHeldIndependently) {
  LoadWith("agent.plugins.restart_policy = always\n");
  ASSERT_TRUE(Set("agent.plugins", Value::array({"database"})));
  EXPECT_EQ(Found("agent.plugins"), Value::array({"database"}));
  EXPECT_EQ(Found("agent.plugins.restart_policy"), "always");
}

TEST_F(StoreTest, SetSpreadsSectionsAndAnAbsentValueUncoversLowerLayers) {
  LoadWith("agent.plugin_dir = /from/file\n");
  // The object is split into single lower-case keys, so only "power_events.sleep.stop_plugins" is
  // covered and its neighbour "notify_backend" keeps its default. An empty object adds no key of
  // its own.
  ASSERT_TRUE(
      Set("Power_Events", {{"Sleep", {{"Stop_Plugins", false}}}, {"empty", Value::object()}}));
  EXPECT_EQ(Found("power_events.sleep.stop_plugins"), false);
  EXPECT_EQ(Found("power_events.sleep.notify_backend"), true);
  EXPECT_FALSE(Get("power_events.empty").has_value());

  ASSERT_TRUE(Set("agent.plugin_dir", "/run/time"));
  EXPECT_EQ(Found("agent.plugin_dir"), "/run/time");
  // A null value takes the run-time entry away instead of storing null, so the main file's value
  // shows again.
  ASSERT_TRUE(Set("agent.plugin_dir", Value()));
  EXPECT_EQ(Found("agent.plugin_dir"), "/from/file");

  // A new section replaces every run-time key below it.
  ASSERT_TRUE(Set("power_events", Value::object()));
  // The false set at the start of the test is gone, which brings the default true back.
  EXPECT_EQ(Found("power_events.sleep.stop_plugins"), true);
}

TEST_F(StoreTest, ReturnedValuesAreCopies) {
  LoadWith("");
  Value logging = Found("logging");
  // Both changes touch only the returned copy, one at the top and one inside the nested list, so a
  // shallow copy would be caught as well.
  logging["level"] = "trace";
  logging["outputs"].clear();
  EXPECT_EQ(Found("logging.level"), "info");
  EXPECT_EQ(Found("logging.outputs").size(), 2u);
}

TEST_F(StoreTest, DeleteRemovesLoadedLayersAndKeepsDefaults) {
  LoadWith("agent.plugin_dir = /from/file\ncustom.deep.key = 1\n",
           "[agent]\nplugin_dir = \"/from/override\"\n");
  // The key is now held at run time, in the override file and in the main file. One Delete must
  // clear all three, or the read after it would show a leftover instead of the default.
  ASSERT_TRUE(Set("agent.plugin_dir", "/run/time"));
  ASSERT_TRUE(Delete("Agent.Plugin_Dir"));
  EXPECT_EQ(Found("agent.plugin_dir"), "/usr/lib/belmoric-agent/plugins");

  // Nothing is stored under "custom" itself; naming the section is enough to remove
  // "custom.deep.key" below it.
  ASSERT_TRUE(Delete("custom"));
  EXPECT_FALSE(Get("custom.deep.key").has_value());

  // Only a default: nothing to remove, and it still reads.
  ASSERT_TRUE(Delete("logging.level"));
  EXPECT_EQ(Found("logging.level"), "info");

  struct Case {
    std::string key;
    std::string error;
  };
  // The errors quote the key as the caller wrote it. In the last case "agent.plugin_dir" holds
  // text, so nothing can lie below it, and the message names that step in lower case.
  for (const Case& c : std::vector<Case>{
           {"no.such.key", "config key 'no.such.key' not found"},
           {"agent.no_such_key", "config key 'agent.no_such_key' not found"},
           {"Agent.Plugin_Dir.Extra",
            "cannot delete value: intermediate key 'plugin_dir' in path 'Agent.Plugin_Dir.Extra' "
            "is not a map"},
       }) {
    EXPECT_EQ(ErrorText(Delete(c.key)), c.error) << c.key;
  }
}

// The first output has a path but is not of type "file", so the log file path must come from the
// second one's "config" section.
TEST_F(StoreTest, LoadAgentRecordsItsPaths) {
  LoadWith("", R"([[logging.outputs]]
type = "stderr"
path = "/top/level/ignored.log"

[[logging.outputs]]
type = "file"
config = { path = "/var/tmp/agent.log" }
)");
  EXPECT_EQ(Found("agent.config_file_path"), dir_.File("belmoric.conf"));
  EXPECT_EQ(Found("agent.config_override_file_path"), dir_.File("belmoric-settings.conf"));
  EXPECT_EQ(Found("agent.log_file_path"), "/var/tmp/agent.log");

  // A path beside "type" does not count. The result also shows that the override's list replaces
  // the default list whole, since the default file output would otherwise have supplied a path.
  LoadWith("", "[[logging.outputs]]\ntype = \"file\"\npath = \"/top/level.log\"\n");
  EXPECT_FALSE(Get("agent.log_file_path").has_value());
}

TEST_F(StoreTest, LoadAgentWithoutPathUsesTheSystemFile) {
  // The test expects pure defaults, which a real main file on the machine could change.
  if (std::filesystem::exists("/etc/belmoric-agent/belmoric.conf")) {
    GTEST_SKIP() << "a system configuration exists on this machine";
  }
  ASSERT_TRUE(LoadAgent(""));
  EXPECT_EQ(Found("agent.config_file_path"), "/etc/belmoric-agent/belmoric.conf");
  EXPECT_EQ(Found("agent.config_override_file_path"), "/etc/belmoric-agent/belmoric-settings.conf");
  // Nothing sets this key directly; it is taken from the file output in the default
  // "logging.outputs".
  EXPECT_EQ(Found("agent.log_file_path"), "/var/log/belmoric-agent/agent.log");
  EXPECT_EQ(DefaultConfigPath(), "/etc/belmoric-agent/belmoric.conf");
}

TEST_F(StoreTest, LoadRequiresANamedMainFile) {
  const std::string missing = dir_.File("missing.conf");
  // The same absent file is refused by Load, accepted by LoadAgent, and refused again by LoadAgent
  // with kMustExist.
  EXPECT_EQ(ErrorText(Load(missing)), "config file '" + missing + "' not found");
  EXPECT_TRUE(LoadAgent(missing));
  EXPECT_EQ(ErrorText(LoadAgent(dir_.File("sub/../missing.conf"), MainFile::kMustExist)),
            "config file '" + missing + "' not found");

  dir_.Write("belmoric.conf", "agent.plugin_dir = /x\n");
  dir_.Write("belmoric-settings.conf", "[agent]\nheartbeat_interval_seconds = 5\n");
  // No directory "sub" is created, so the load works only because "sub/.." is removed from the
  // path before the file is opened. The recorded path is the shortened one.
  ASSERT_TRUE(Load(dir_.File("sub/../belmoric.conf")));
  EXPECT_EQ(Found("agent.config_file_path"), dir_.File("belmoric.conf"));
  EXPECT_EQ(Found("agent.heartbeat_interval_seconds"), 5);
  // The override file did apply, as the 5 above shows, but Load records neither its path nor a log
  // file path.
  EXPECT_FALSE(Get("agent.config_override_file_path").has_value());
  EXPECT_FALSE(Get("agent.log_file_path").has_value());
}

TEST_F(StoreTest, RelativeAndEmptyPathsResolveAgainstTheWorkingDirectory) {
  // The working directory belongs to the whole process. Results are collected first and checked
  // only after it is restored, so a failed ASSERT cannot leave later tests running in the scratch
  // directory.
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  dir_.Write("belmoric.conf", "agent.plugin_dir = ./plugins\n");
  auto from_empty = Load("");
  auto empty_path = Get("agent.config_file_path");
  auto from_relative = LoadAgent("./belmoric.conf");
  auto relative_path = Get("agent.config_file_path");
  std::filesystem::current_path(previous);

  ASSERT_TRUE(from_empty);
  ASSERT_TRUE(from_relative);
  // Compares the optional itself, so a key that was not recorded fails the check without being
  // dereferenced.
  EXPECT_EQ(empty_path, Value(dir_.File("belmoric.conf")));
  EXPECT_EQ(relative_path, Value(dir_.File("belmoric.conf")));
}

TEST_F(StoreTest, ALaterLoadStartsOverFromTheFiles) {
  LoadWith("agent.plugin_dir = /from/file\n");
  ASSERT_TRUE(Set("agent.plugin_dir", "/run/time"));
  ASSERT_TRUE(Set("custom.key", 1));
  // Loads the unchanged file again: the run-time value no longer covers it, and a key that existed
  // only at run time is gone.
  ASSERT_TRUE(LoadAgent(dir_.File("belmoric.conf")));
  EXPECT_EQ(Found("agent.plugin_dir"), "/from/file");
  EXPECT_FALSE(Get("custom.key").has_value());
}

TEST_F(StoreTest, UnreadableFilesFailTheLoad) {
  // A directory where a file is expected opens but cannot be read.
  std::filesystem::create_directory(dir_.File("dir.conf"));
  const std::string main = dir_.File("dir.conf");
  // The whole message is compared, because each step adds its own context: the load, the parser
  // and then the read.
  EXPECT_EQ(ErrorText(LoadAgent(main)), "failed to load main config file '" + main +
                                            "': failed to parse config file '" + main +
                                            "' as INI: read " + main + ": is a directory");

  dir_.Write("belmoric.conf", "");
  dir_.Write("belmoric-settings.conf", "[agent\nplugin_dir = 1\n");
  const std::string override_path = dir_.File("belmoric-settings.conf");
  std::string error = ErrorText(LoadAgent(dir_.File("belmoric.conf")));
  EXPECT_THAT(error, StartsWith("failed to load override config file '" + override_path +
                                "': failed to read config file '" + override_path + "' as TOML: "));
  EXPECT_THAT(error, HasSubstr("line 1"));
  // Load and LoadAgent read their files through the same helper, so the override error starts the
  // same way for both.
  EXPECT_THAT(ErrorText(Load(dir_.File("belmoric.conf"))), StartsWith("failed to load override"));

  // A line of over 70000 characters must fail the load rather than be cut short or skipped.
  const std::string long_line = dir_.Write("long.conf", "k = " + std::string(70000, 'x') + "\n");
  EXPECT_THAT(ErrorText(LoadAgent(long_line)),
              StartsWith("failed to load main config file '" + long_line +
                         "': failed to parse config file '" + long_line + "' as INI: "));
}

// A main-file line that sets nothing is skipped; the load lists where it was, so that the agent
// can say so rather than run on a default the operator meant to change.
TEST_F(StoreTest, MainFileLinesWithoutAnEqualsSignAreListed) {
  const std::string main = dir_.File("belmoric.conf");
  LoadWith("# comment\nagent.plugin_dir /x\n\nagent.heartbeat_interval_seconds = 5\nUEM_HOST\n");
  EXPECT_THAT(SkippedMainFileLines(),
              ::testing::ElementsAre(SkippedLine{main, 2}, SkippedLine{main, 5}));
  EXPECT_EQ(Found("agent.heartbeat_interval_seconds"), "5");

  // Each load clears the list, so the lines found by the previous one must not reappear.
  LoadWith("agent.plugin_dir = /x\n");
  EXPECT_THAT(SkippedMainFileLines(), ::testing::IsEmpty());
}

TEST_F(StoreTest, ConcurrentReadersSeeWholeValues) {
  LoadWith("");
  std::atomic<bool> stop = false;
  // Declared after `stop`, so the threads are destroyed, and thereby joined, while the flag they
  // read still exists.
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // Type and size are checked on one returned copy, as two separate reads could fall on
        // either side of a write.
        Value plugins = Found("agent.plugins");
        ASSERT_TRUE(plugins.is_array());
        ASSERT_TRUE(plugins.size() == 4 || plugins.size() == 1);
        ASSERT_TRUE(Get("logging").has_value());
      }
    });
  }
  // Odd rounds set a list of one plugin, and even rounds set null, which uncovers the default list
  // of four. A reader may therefore see a size of 1 or 4 and nothing else.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(Set("agent.plugins", i % 2 ? Value::array({"database"}) : Value()));
  }
  // Must come before the end of the test, where joining the readers would otherwise wait forever.
  stop = true;
}

}  // namespace
}  // namespace belmoric::config
