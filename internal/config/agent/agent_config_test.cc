/*
 * Checks how settings files and JSON sections become the typed agent record, and which log records
 * are left behind on the way. Most tests write a main file and perhaps an override file into a
 * temporary directory, load them into the settings store, and read the result through
 * GetAgentConfig; others call the parsing functions directly. A recording handler installed as the
 * default logger captures the warnings, which are compared as flat text lines. The store is shared
 * by the whole process, so a test loads its files before it reads settings.
 */
#include "internal/config/agent/agent_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/agent/directory_settings.h"
#include "internal/config/config.h"
#include "internal/logging/component_filter.h"
#include "internal/logging/log_interceptor.h"
#include "internal/logging/logger.h"
#include "internal/logging/setup.h"
#include "internal/logging/simple_text_handler.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/logging/testing/test_support.h"

namespace belmoric::config::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

// One record as "LEVEL message key=value ...", values in their plain text.
std::string Flatten(const logging::Record& record) {
  // Compared as thresholds, not for equality, so any level below WARN reads as INFO.
  std::string line = record.level >= logging::kLevelError  ? "ERROR"
                     : record.level >= logging::kLevelWarn ? "WARN"
                                                           : "INFO";
  line += " " + record.message;
  for (const std::string& attr : logging::testing::AttrTexts(record))
    line += " " + attr;
  return line;
}

// Gives each test its own directory and a default logger that records instead of printing.
class AgentConfigTest : public ::testing::Test {
 protected:
  // Replaces both settings files and loads them. An empty main_text still writes an empty main
  // file, while an empty override_text means that no override file exists.
  void LoadFiles(const std::string& main_text, const std::string& override_text = "") {
    dir_.Write("belmoric.conf", main_text);
    // Needed when a test loads several times: without it a case that has no override file would
    // read the one of the case before. Removing a file that is not there is no error.
    std::filesystem::remove(dir_.File("belmoric-settings.conf"));
    if (!override_text.empty()) dir_.Write("belmoric-settings.conf", override_text);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(LoadAgent(dir_.File("belmoric.conf")));
  }

  // Reads whatever handler records_ points at now, so a test that replaces records_ must also
  // install the new handler to see anything.
  std::vector<std::string> Records() const {
    std::vector<std::string> lines;
    for (const auto& record : records_->Records())
      lines.push_back(Flatten(record));
    return lines;
  }

  base::testing::TempDir dir_;
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  // Must stay below records_, which its initialiser uses: members are initialised in the order
  // they are declared, and this one is destroyed first.
  logging::testing::ScopedDefaultLogger installed_{records_};
};

// With an empty main file and no override file, the values come from the built-in defaults.
TEST_F(AgentConfigTest, DefaultsGiveTheBuiltInSettings) {
  LoadFiles("");
  AgentConfig record = GetAgentConfig();
  // Read through the base interface, so that the overriding getters are checked along with the
  // fields.
  const core::AgentConfigInterface& view = record;
  EXPECT_EQ(view.GetPluginDir(), "/usr/lib/belmoric-agent/plugins");
  EXPECT_EQ(view.GetHeartbeatIntervalSeconds(), 30);
  EXPECT_EQ(view.GetPluginStartTimeoutSeconds(), 60);
  EXPECT_EQ(view.GetRpcDefaultTimeoutSeconds(), 10);
  EXPECT_THAT(view.GetPlugins(), ElementsAre("database", "api-gateway", "auditor", "monitoring"));
  // Follows the file that was loaded, unlike the fixed values above.
  EXPECT_EQ(view.GetConfigFilePath(), dir_.File("belmoric.conf"));

  ASSERT_TRUE(record.Logging.has_value());
  EXPECT_EQ(record.Logging->Level, "info");
  EXPECT_EQ(record.Logging->MuteAttrs, 1);
  ASSERT_EQ(record.Logging->Outputs.size(), 2u);
  EXPECT_EQ(record.Logging->Outputs[0].Type, "file");
  EXPECT_EQ(record.Logging->Outputs[0].Config.at("path"), "/var/log/belmoric-agent/agent.log");
  EXPECT_EQ(record.Logging->Outputs[0].Config.at("max_size"), 100);
  EXPECT_EQ(record.Logging->Outputs[1].Type, "stderr");
  EXPECT_EQ(record.Logging->Outputs[1].Config.at("level"), "warn");
  // The built-in defaults go through the same parsers as configured values, so this also shows
  // that none of them is of an unusable kind.
  EXPECT_THAT(Records(), IsEmpty());
}

// A fresh installation has no settings files: its failures must still reach the service's own
// log (standard error, the journal under the service manager), not the log file alone.
TEST_F(AgentConfigTest, TheBuiltInLoggingSettingsShowWarningsAndErrorsOnStandardError) {
  LoadFiles("");
  logging::Config config = GetAgentConfig().GetLoggingConfig();
  // Only the path is changed, to keep the test out of the system log directory; types and levels
  // stay as built in.
  for (logging::OutputConfig& output : config.Outputs) {
    if (output.Type == "file") output.Config["path"] = dir_.File("agent.log");
  }
  // Capturing starts before the logger is created, so nothing it writes to standard error is
  // missed.
  logging::testing::StderrCapture stderr_capture;
  auto logger =
      logging::createLoggerFromConfig(config, std::make_shared<logging::LogForwarderSlot>());
  ASSERT_TRUE(logger);
  logger->Info("started");
  logger->Warn("no repository key configured");
  logger->Error("repository unreachable");
  const std::string shown = stderr_capture.Take();
  // Both hooks are process-wide; one left set would still be in place for the tests that run
  // afterwards.
  logging::SetGlobalFilterHandler(nullptr);
  logging::SetGlobalInterceptor(nullptr);

  // The stderr output takes "warn" and above, so the INFO message is absent here, while the file
  // below holds all three.
  EXPECT_EQ(shown.find("started"), std::string::npos) << shown;
  EXPECT_THAT(shown, ::testing::HasSubstr("[WARN] no repository key configured"));
  EXPECT_THAT(shown, ::testing::HasSubstr("[ERROR] repository unreachable"));
  const std::string file = dir_.Read("agent.log");
  for (const char* message : {"started", "no repository key configured", "repository unreachable"})
    EXPECT_THAT(file, ::testing::HasSubstr(message));
}

// The WARN for a value that cannot be used, as the operator reads it in a text line, where the
// hidden attributes are left out: it names the setting.
TEST_F(AgentConfigTest, AnUnusableValueIsWarnedAboutNamingItsSetting) {
  struct Case {
    std::string main_file;
    std::string override_file;
    std::string setting;
  };
  // One case for each way to fail: text that is no integer, a number with a fraction, and text
  // that is no boolean.
  const std::vector<Case> cases = {
      {"agent.heartbeat_interval_seconds = abc\n", "", "agent.heartbeat_interval_seconds"},
      {"", "[agent]\nrpc_default_timeout_seconds = 2.5\n", "agent.rpc_default_timeout_seconds"},
      {"", "[logging]\nadd_source = \"yes\"\n", "logging.add_source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    LoadFiles(c.main_file, c.override_file);
    auto text = std::make_shared<logging::testing::MemoryWriter>();
    logging::Config muted = logging::DefaultConfig();
    // DefaultConfig leaves this at 0, so it is set by hand to the value parseLoggingConfig uses
    // when mute_attrs is absent.
    muted.MuteAttrs = 1;
    // Installed after LoadFiles, so that only what GetAgentConfig reports is counted below.
    logging::testing::ScopedDefaultLogger shown{
        logging::NewSimpleTextHandlerWithConfig(text, {}, muted)};
    GetAgentConfig();
    ASSERT_EQ(text->Writes().size(), 1u);
    // The space on either side makes the whole name match, not just the beginning of a longer one.
    EXPECT_THAT(text->Writes()[0], ::testing::HasSubstr(" setting=" + c.setting + " "));
  }
}

// The agent runs from the service manager's working directory, "/": a relative directory, or a
// value that is no path at all, would put plugins, data or logs wherever that leads, unlocked.
TEST_F(AgentConfigTest, ADirectoryThatIsNoAbsolutePathIsRefusedNamingItsSettingAndFile) {
  struct Case {
    std::string main_file;
    std::string override_file;
    std::string error;  // empty: accepted
  };
  const std::string main = dir_.File("belmoric.conf");
  const std::string over = dir_.File("belmoric-settings.conf");
  // The message shows a number bare and text in quotes, so 5 and "plugins" can be told apart, and
  // it names the file that set the value. Outputs are counted from 0: "output 1" is the second in
  // the list.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"agent.plugin_dir = /opt/plugins\ndatabase.db_file_path = /srv/db\n", "", ""},
      {"", "[agent]\nplugin_dir = 5\n",
       "the plugin directory agent.plugin_dir is not an absolute path: 5 (set in " + over + ")"},
      {"agent.plugin_dir = plugins\n", "",
       "the plugin directory agent.plugin_dir is not an absolute path: \"plugins\" (set in " +
           main + ")"},
      {"agent.plugin_dir = \"\"\n", "",
       "the plugin directory agent.plugin_dir is not an absolute path: \"\" (set in " + main + ")"},
      // An empty database path is none: the agent then keeps no data directory.
      {"database.db_file_path =\n", "", ""},
      {"", "[database]\ndb_file_path = \"\"\n", ""},
      {"database.db_file_path = data/belmoric.db\n", "",
       "the database file database.db_file_path is not an absolute path: \"data/belmoric.db\" "
       "(set in " +
           main + ")"},
      // Without a file output, whose path it would take.
      {"agent.log_file_path = ./var/log/agent.log\n", "[[logging.outputs]]\ntype = \"stderr\"\n",
       "the log file agent.log_file_path is not an absolute path: \"./var/log/agent.log\" (set "
       "in " +
           main + ")"},
      {"",
       "[[logging.outputs]]\ntype = \"stderr\"\n[[logging.outputs]]\ntype = \"file\"\n"
       "[logging.outputs.config]\npath = \"agent.log\"\n",
       "the log file of output 1 in logging.outputs is not an absolute path: \"agent.log\" (set "
       "in " +
           over + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main_file + c.override_file);
    LoadFiles(c.main_file, c.override_file);
    const base::Result<> checked = CheckDirectorySettings();
    // error() is read only after a refusal; an accepted case compares as the empty text.
    EXPECT_EQ(checked ? "" : checked.error().Message(), c.error);
  }
}

TEST_F(AgentConfigTest, IntervalsFromTextAndUnusableValues) {
  LoadFiles(
      "agent.heartbeat_interval_seconds =  \" 45 \"\nagent.plugin_start_timeout_seconds = abc\n",
      "[agent]\nrpc_default_timeout_seconds = 2.5\n");
  AgentConfig record = GetAgentConfig();
  EXPECT_EQ(record.HeartbeatIntervalSeconds, 45);
  EXPECT_EQ(record.PluginStartTimeoutSeconds, 60);
  EXPECT_EQ(record.RpcDefaultTimeoutSeconds, 10);
  // Records come in the order of the interval table in GetAgentConfig, one for each refused value.
  // Text that does not parse and a value of an unsupported type have different messages: the first
  // shows the value, the second its type.
  EXPECT_THAT(
      Records(),
      ElementsAre("WARN config value is not a valid integer; default retained "
                  "reason=configured value could not be parsed as an integer "
                  "action=set the configuration key to a valid integer "
                  "key=agent.plugin_start_timeout_seconds value=abc "
                  "setting=agent.plugin_start_timeout_seconds component=agent-core:config",
                  "WARN config value has unexpected type for integer field, keeping default "
                  "reason=configured value type is not supported for an integer field "
                  "action=set the configuration key to an integer or decimal string "
                  "key=agent.rpc_default_timeout_seconds type=float "
                  "setting=agent.rpc_default_timeout_seconds component=agent-core:config"));
}

// The main file holds text, so a comma-separated plugin list is no list there and gives no
// plugins. The number 5 is no path, and PluginDir stays empty because it is not seeded from the
// defaults.
TEST_F(AgentConfigTest, ValuesOfTheWrongKindLeaveFieldsEmpty) {
  LoadFiles("agent.plugins = database, monitoring\n", "[agent]\nplugin_dir = 5\n");
  AgentConfig record = GetAgentConfig();
  EXPECT_EQ(record.PluginDir, "");
  EXPECT_THAT(record.Plugins, IsEmpty());

  // Set writes to the store directly, which allows a list with a stray number in it: 7 is skipped
  // and the two names around it keep their order.
  ASSERT_TRUE(Set("agent.plugins", Json::array({"database", 7, "auditor"})));
  ASSERT_TRUE(Set("logging", "not a section"));
  // Read again because the earlier record is a copy that does not follow the store.
  record = GetAgentConfig();
  EXPECT_THAT(record.Plugins, ElementsAre("database", "auditor"));
  EXPECT_FALSE(record.Logging.has_value());

  // With no usable section the logging defaults apply. MuteAttrs is 0 here, whereas a parsed
  // section without mute_attrs gives 1.
  logging::Config fallback = record.GetLoggingConfig();
  EXPECT_EQ(fallback.Level, "info");
  EXPECT_EQ(fallback.Format, "text");
  EXPECT_EQ(fallback.MuteAttrs, 0);
  ASSERT_EQ(fallback.Outputs.size(), 1u);
  EXPECT_EQ(fallback.Outputs[0].Type, "stderr");
}

// Feeds output lists straight to parseLoggingConfig and checks both the outputs built and the
// exact records written.
TEST_F(AgentConfigTest, LoggingOutputs) {
  struct Case {
    std::string name;
    Json outputs;
    std::vector<std::pair<std::string, Json>> expected;  // type, settings
    std::vector<std::string> records;
  };
  // Expected whenever no element survives. It comes last, since the elements are reported while
  // the list is still being walked.
  const std::string stderr_warning =
      "WARN no valid logging outputs configured; stderr enabled "
      "reason=logging output configuration was empty or invalid "
      "action=stderr remains active; correct the logging outputs configuration "
      "component=agent-core:config";
  // In the merge case max_size is 5 at the top level and 7 in "config", so 7 wins, while path,
  // given only at the top level, is kept. An element that is an object counts as an output even
  // without a type, so the stderr fallback is not added there; with two plain texts nothing is
  // left and it is.
  for (const Case& c : std::vector<Case>{
           {"an output without type stays",
            Json::array({{{"config", {{"path", "/x"}}}}}),
            {{"", {{"path", "/x"}}}},
            {"ERROR logging output missing 'type' field at top level output_index=0 "
             "component=agent-core:config"}},
           {"plain text elements",
            Json::array({"stderr", 1}),
            {{"stderr", Json::object()}},
            {"ERROR logging output is not a valid map structure output_index=0 "
             "component=agent-core:config",
             "ERROR logging output is not a valid map structure output_index=1 "
             "component=agent-core:config",
             stderr_warning}},
           {"text then a section",
            Json::array({"file", {{"type", "stderr"}}}),
            {{"stderr", Json::object()}},
            {"ERROR logging output is not a valid map structure output_index=0 "
             "component=agent-core:config"}},
           {"top-level settings and the config section",
            Json::array({{{"type", "file"},
                          {"path", "/top.log"},
                          {"max_size", 5},
                          {"config", {{"max_size", 7}, {"compress", false}}}}}),
            {{"file", {{"path", "/top.log"}, {"max_size", 7}, {"compress", false}}}},
            {}},
           {"a type of another kind is dropped",
            Json::array({{{"type", 3}, {"config", "not a section"}}}),
            {{"", Json::object()}},
            {"ERROR logging output missing 'type' field at top level output_index=0 "
             "component=agent-core:config"}},
           {"outputs not a list", "stderr", {{"stderr", Json::object()}}, {stderr_warning}},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh handler for each case keeps out the records of earlier ones. It has to be installed
    // as well, because the fixture's logger still writes to the first handler.
    records_ = std::make_shared<logging::testing::RecordingHandler>();
    logging::testing::ScopedDefaultLogger installed(records_);
    logging::Config config = parseLoggingConfig({{"outputs", c.outputs}});
    // An ASSERT, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(config.Outputs.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(config.Outputs[i].Type, c.expected[i].first);
      // Converted to JSON so that settings compare by key and value, whatever order they were
      // written in. An empty map becomes an empty object, not null, and so equals the expected
      // one.
      EXPECT_EQ(Json(config.Outputs[i].Config), c.expected[i].second);
    }
    EXPECT_EQ(Records(), c.records);
  }
}

TEST_F(AgentConfigTest, LoggingFields) {
  // Gives numbers and flags partly as text, which the lenient readers accept: "T" is true and "0"
  // is 0. The component whose level is 3 is left out.
  logging::Config config = parseLoggingConfig({
      {"level", "DEBUG"},
      {"format", "json"},
      {"add_source", "T"},
      {"mute_attrs", "0"},
      {"debug_show_all", 2},
      {"components", {{"agent-core:bus", "debug"}, {"bad", 3}}},
      {"enable_forwarding", true},
      {"show_attrs", 1},
      {"outputs", Json::array({{{"type", "stderr"}}})},
  });
  // The level is kept as typed, with no change of case.
  EXPECT_EQ(config.Level, "DEBUG");
  EXPECT_EQ(config.Format, "json");
  EXPECT_TRUE(config.AddSource);
  // An explicit 0 replaces the starting value of 1.
  EXPECT_EQ(config.MuteAttrs, 0);
  EXPECT_EQ(config.DebugShowAll, 2);
  EXPECT_THAT(config.Components,
              ElementsAre(std::pair<const std::string, std::string>("agent-core:bus", "debug")));
  // enable_forwarding and show_attrs were in the section, but parseLoggingConfig does not read
  // them, so both fields keep their initial values.
  EXPECT_FALSE(config.EnableForwarding);
  EXPECT_EQ(config.ShowHiddenAttrs, 0);
  EXPECT_FALSE(config.Plugins.has_value());
  // Skipping the component with a numeric level leaves no record either.
  EXPECT_THAT(Records(), IsEmpty());

  config = parseLoggingConfig(
      {{"level", 5}, {"add_source", "yes"}, {"outputs", Json::array({{{"type", "stderr"}}})}});
  // Kept as its text, which the logging set-up names when it warns that it uses "info" instead.
  EXPECT_EQ(config.Level, "5");
  EXPECT_FALSE(config.AddSource);
  EXPECT_EQ(config.MuteAttrs, 1);
  // Only add_source is reported here: the numeric level is accepted as text without a record.
  EXPECT_THAT(Records(),
              ElementsAre("WARN config value is not a valid boolean; default retained "
                          "reason=configured value could not be parsed as a boolean "
                          "action=set the configuration key to a supported boolean value "
                          "key=logging.add_source value=yes setting=logging.add_source "
                          "component=agent-core:config"));
}

// Covers the edges of configInt and configBool: a usable value gives no record, a refused one
// gives exactly one.
TEST_F(AgentConfigTest, LenientReaders) {
  struct IntCase {
    Json value;
    std::optional<std::int64_t> result;
  };
  // Surrounding white space and a leading plus sign are accepted. The largest signed 64-bit value
  // passes as text and one more is refused, not clamped. A boolean is not read as 0 or 1, and null
  // and empty text are refused as well.
  for (const IntCase& c : std::vector<IntCase>{
           {45, 45},
           {"\t-7\n", -7},
           {"+8", 8},
           {"9223372036854775807", INT64_MAX},
           {"9223372036854775808", std::nullopt},
           // Beyond what a signed integer holds: refused, not wrapped to a negative count.
           {Json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
           {"1e3", std::nullopt},
           {"", std::nullopt},
           {true, std::nullopt},
           {Json(), std::nullopt},
       }) {
    records_ = std::make_shared<logging::testing::RecordingHandler>();
    logging::testing::ScopedDefaultLogger installed(records_);
    EXPECT_EQ(configInt("k", c.value), c.result) << c.value;
    EXPECT_EQ(Records().size(), c.result ? 0u : 1u) << c.value;
  }
  struct BoolCase {
    Json value;
    std::optional<bool> result;
  };
  // Only certain spellings count: "FALSE" and " True " pass, while the mixed case of "tRUE" does
  // not. The text "1" is true, but the number 1 is refused because of its type.
  for (const BoolCase& c : std::vector<BoolCase>{
           {true, true},
           {" True ", true},
           {"1", true},
           {"f", false},
           {"FALSE", false},
           {"yes", std::nullopt},
           {"tRUE", std::nullopt},
           {1, std::nullopt},
       }) {
    records_ = std::make_shared<logging::testing::RecordingHandler>();
    logging::testing::ScopedDefaultLogger installed(records_);
    EXPECT_EQ(configBool("k", c.value), c.result) << c.value;
    EXPECT_EQ(Records().size(), c.result ? 0u : 1u) << c.value;
  }
  // records_ still points at the handler of the last case, the number 1, so this checks the
  // message for a value of the wrong type.
  EXPECT_THAT(Records(), ElementsAre("WARN config value has unexpected type for boolean field, "
                                     "keeping default reason=configured value type is not "
                                     "supported for a boolean field action=set the configuration "
                                     "key to a boolean or boolean string key=k type=int setting=k "
                                     "component=agent-core:config"));
}

}  // namespace
}  // namespace belmoric::config::agent
