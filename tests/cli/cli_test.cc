/*
 * Runs the agent program once per command line and checks its exit code, standard output and
 * standard error, mostly as exact text. Every test gets its own temporary directory, which is also
 * the child's working directory; tests write configuration files there, run commands on them and
 * read the result back. ExpectOutput and ExpectFailure handle the two common outcomes, and UsageOf
 * builds the usage text that ends a config command's error. Where only part of the output is
 * fixed, tests call Agent and match that part. Commands in one test share its files, so their
 * order matters once one of them writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/testing/temp_dir.h"
#include "tests/agent_process/agent_process.h"

namespace belmoric::tests::cli {
namespace {

using base::testing::TempDir;

// Takes the subcommand with its argument placeholders, since both stand before [OPTIONS]: "get
// [key]" gives "Usage: belmoric-agent config get [key] [OPTIONS]". The trailing blank line belongs
// to the expected text, because failures are compared to the last byte.
std::string UsageOf(const std::string& command_and_args) {
  return "Usage: belmoric-agent config " + command_and_args +
         " [OPTIONS]\n"
         "\n"
         "Options:\n"
         "  -h,--help                   Print this help message and exit\n"
         "\n"
         "Inherited options:\n"
         "  -c,--config TEXT            Path to configuration file\n"
         "\n";
}

// Compared as a whole, so the order of the subcommands and the width of the columns count too.
// Here -c is an option of config itself, whereas UsageOf lists it as inherited.
const std::string kConfigHelp =
    "Manage Belmoric Agent configuration settings.\n"
    "\n"
    "Usage: belmoric-agent config [OPTIONS] [SUBCOMMAND]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  -c,--config TEXT            Path to configuration file\n"
    "\n"
    "Subcommands:\n"
    "  get                         Get configuration value\n"
    "  update                      Update configuration values\n"
    "  set                         Set configuration value\n"
    "  delete                      Delete configuration key\n"
    "\n";

// GoogleTest builds a new fixture object for each test, so no file written by one test is seen by
// another.
class CliTest : public ::testing::Test {
 protected:
  // Running in the temporary directory lets a test name its main file by the relative path
  // "belmoric.conf" as well as by main_.
  AgentRun Agent(const std::vector<std::string>& args) { return RunAgent(args, dir_.path()); }

  // Expects success with exactly `out` on standard output and nothing on standard error.
  void ExpectOutput(const std::vector<std::string>& args, const std::string& out) {
    AgentRun run = Agent(args);
    // These checks don't stop at the first mismatch, so a failing command reports its exit code
    // and both streams together, each with the arguments that caused it.
    EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, out) << ::testing::PrintToString(args);
    EXPECT_EQ(run.err, "") << ::testing::PrintToString(args);
  }

  // Expects exit code 1, nothing on standard output and exactly `err` on standard error.
  void ExpectFailure(const std::vector<std::string>& args, const std::string& err) {
    AgentRun run = Agent(args);
    EXPECT_EQ(run.exit_code, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "") << ::testing::PrintToString(args);
    // The error text is matched in full, including the usage that follows the message.
    EXPECT_EQ(run.err, err) << ::testing::PrintToString(args);
  }

  // Must stay declared before main_, whose initializer calls it: members are initialized in order
  // of declaration.
  TempDir dir_;
  const std::string main_ = dir_.File("belmoric.conf");
};

// __VERSION__ is expanded by the compiler that builds this test, so the first check holds only if
// the agent reports that same compiler version. The expected text also fixes gcc and linux/amd64,
// which ties the test to that toolchain and platform.
TEST_F(CliTest, VersionPrintsTwoLines) {
  ExpectOutput({"version"},
               "Belmoric Agent 0.51.0.0\nBuilt with gcc " __VERSION__ " linux/amd64\n");
  ExpectOutput({"version", "-h"},
               "Display the Belmoric Agent version and build information.\n"
               "\n"
               "Usage: belmoric-agent version [OPTIONS]\n"
               "\n"
               "Options:\n"
               "  -h,--help                   Print this help message and exit\n"
               "\n");
}

// Compares just the start of each help text, up to and including the usage line. The options below
// it are left open here.
TEST_F(CliTest, HelpShowsEachCommandsDescriptionAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string head;  // the long description, then the usage line
  };
  const Case cases[] = {
      {{"--help"},
       "Belmoric Agent provides system monitoring, plugin management, \n"
       "and remote administration capabilities for enterprise environments.\n"
       "\n"
       "If no command is specified, the 'serve' command will be executed by default.\n"
       "\n"
       "Usage: belmoric-agent [OPTIONS] [SUBCOMMAND]\n"},
      {{"serve", "--help"},
       "Start the Belmoric Agent in service mode. This is the normal\n"
       "operation mode where the agent runs continuously, managing plugins\n"
       "and handling remote connections.\n"
       "\n"
       "Usage: belmoric-agent serve [OPTIONS]\n"},
      {{"config", "get", "--help"},
       "Display the current value of a configuration setting.\n"
       "\t\n"
       "Examples:\n"
       "  belmoric-agent config get agent.heartbeat_interval_seconds\n"
       "  belmoric-agent config get agent.plugin_dir\n"
       "\n"
       "Usage: belmoric-agent config get [key] [OPTIONS]\n"},
      {{"config", "update", "--help"},
       "Update multiple configuration values and save them to the configuration file.\n"
       "\t\n"
       "Examples:\n"
       "  belmoric-agent config update agent.heartbeat_interval_seconds=45\n"
       "  belmoric-agent config update agent.heartbeat_interval_seconds=45 "
       "agent.plugin_dir=/opt/plugins\n"
       "  belmoric-agent config update agent.heartbeat_interval_seconds=30 "
       "agent.plugin_start_timeout_seconds=120\n"
       "  belmoric-agent config update api_gateway.UEM_HOST=backend.example.invalid "
       "api_gateway.UEM_DEPLOYMENT_KEY=example-deployment-key\n"
       "\n"
       "Usage: belmoric-agent config update [key=value] [key=value] ... [OPTIONS]\n"},
      {{"config", "set", "--help"},
       "Set a single configuration value and save it to the configuration file.\n"
       "\t\n"
       "Examples:\n"
       "  belmoric-agent config set agent.heartbeat_interval_seconds 45\n"
       "  belmoric-agent config set api_gateway.UEM_HOST backend.example.invalid\n"
       "\n"
       "Usage: belmoric-agent config set [key] [value] [OPTIONS]\n"},
      {{"config", "delete", "--help"},
       "Delete a configuration key and save the updated configuration.\n"
       "\t\n"
       "Examples:\n"
       "  belmoric-agent config delete agent.custom_setting\n"
       "  belmoric-agent config delete api_gateway.deployment_key\n"
       "\n"
       "Usage: belmoric-agent config delete [key] [OPTIONS]\n"},
  };
  for (const Case& c : cases) {
    AgentRun run = Agent(c.args);
    EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(c.args);
    // substr shortens its count when the output is shorter than the head, so truncated help fails
    // the comparison instead of throwing.
    EXPECT_EQ(run.out.substr(0, c.head.size()), c.head) << ::testing::PrintToString(c.args);
  }
  // Matched as one contiguous piece, so the three commands must appear in this order with nothing
  // between them.
  const std::string root_commands =
      "Subcommands:\n"
      "  serve                       Start the Belmoric Agent service\n"
      "  version                     Display version information\n"
      "  config                      Configuration management commands\n";
  EXPECT_THAT(Agent({"--help"}).out, ::testing::HasSubstr(root_commands));
}

// An unknown word after config is not an error: it prints the same help and exits with 0. An
// unknown word at the top level exits with 1, as UnknownWordsAndFlagsFail checks.
TEST_F(CliTest, ConfigAloneShowsItsHelp) {
  ExpectOutput({"config"}, kConfigHelp);
  ExpectOutput({"config", "unknown-word"}, kConfigHelp);
}

// The file named by -c does not exist, so a command that loaded it first would report a load
// failure, as in MissingMainFile. Getting the count error instead shows that arguments are checked
// earlier. The flag and its path are not counted: "set -c missing agent.plugin_dir" has 1
// argument.
TEST_F(CliTest, WrongArgumentCountsFailBeforeAnyFileIsRead) {
  const std::string missing = dir_.File("missing.conf");
  ExpectFailure({"config", "get", "-c", missing},
                "Error: requires exactly 1 argument, got 0\n" + UsageOf("get [key]"));
  ExpectFailure({"config", "set", "-c", missing, "agent.plugin_dir"},
                "Error: requires exactly 2 arguments, got 1\n" + UsageOf("set [key] [value]"));
  ExpectFailure({"config", "update", "-c", missing},
                "Error: requires at least 1 argument, got 0\n" +
                    UsageOf("update [key=value] [key=value] ..."));
  ExpectFailure({"config", "delete", "-c", missing, "a", "b"},
                "Error: requires exactly 1 argument, got 2\n" + UsageOf("delete [key]"));
  // The refused commands must not have created the missing file or left anything else behind.
  EXPECT_TRUE(dir_.Entries().empty());
}

// Each line has a word or flag its command does not take; -c belongs to config, so version refuses
// it. Only the start of the message and the presence of a usage line are checked, which leaves
// room for wording that differs with the arguments.
TEST_F(CliTest, UnknownWordsAndFlagsFail) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"frobnicate"},
                                                                {"--verbose"},
                                                                {"config", "get", "k", "--verbose"},
                                                                {"version", "-c", "x"}}) {
    AgentRun run = Agent(args);
    EXPECT_EQ(run.exit_code, 1) << ::testing::PrintToString(args);
    EXPECT_THAT(run.err, ::testing::StartsWith("Error: The following argument"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("\nUsage: belmoric-agent"));
  }
}

TEST_F(CliTest, GetReadsTheNamedFileWhereverTheFlagStands) {
  // UEM_HOST is written without a section, yet it is read below as api_gateway.uem_host.
  dir_.Write("belmoric.conf",
             "agent.plugin_dir = /opt/plugins\nUEM_HOST = backend.example.invalid\n");
  // The flag is tried after the key, before the subcommand, joined with an equals sign, and with a
  // path relative to the working directory. All four must read the same file.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"config", "get", "agent.plugin_dir", "-c", main_},
           {"config", "-c", main_, "get", "agent.plugin_dir"},
           {"config", "get", "--config=" + main_, "agent.plugin_dir"},
           {"config", "get", "-c", "belmoric.conf", "agent.plugin_dir"},
       }) {
    ExpectOutput(args, "agent.plugin_dir=/opt/plugins\n");
  }
  // This setting is not in the file, so a key that is merely unset still prints a value instead of
  // failing.
  ExpectOutput({"config", "get", "agent.heartbeat_interval_seconds", "-c", main_},
               "agent.heartbeat_interval_seconds=30\n");
  // The key matches regardless of case and is printed back as it was typed, not as the file spells
  // it.
  ExpectOutput({"config", "get", "api_gateway.uem_host", "-c", main_},
               "api_gateway.uem_host=backend.example.invalid\n");
  // Naming a group prints all its settings in one map[...] value. The file sets none of them.
  ExpectOutput({"config", "get", "power_events.screen_off", "-c", main_},
               "power_events.screen_off=map[notify_backend:true stop_plugins:false]\n");
  ExpectFailure({"config", "get", "agent.nothing", "-c", main_},
                "Error: configuration key 'agent.nothing' not found\n" + UsageOf("get [key]"));
}

TEST_F(CliTest, MissingMainFile) {
  const std::string missing = dir_.File("missing.conf");
  ExpectFailure({"config", "get", "agent.plugin_dir", "-c", missing},
                "Error: failed to load config: config file '" + missing + "' not found\n" +
                    UsageOf("get [key]"));
  // Without -c the agent falls back to the path under /etc. On a machine that has this file the
  // command would load it and the expected error would not appear. The skip leaves the test here,
  // after the explicit path has already been checked.
  if (std::filesystem::exists("/etc/belmoric-agent/belmoric.conf")) {
    GTEST_SKIP() << "a system configuration exists on this machine";
  }
  ExpectFailure({"config", "get", "agent.plugin_dir"},
                "Error: failed to load config: config file '/etc/belmoric-agent/belmoric.conf' "
                "not found\n" +
                    UsageOf("get [key]"));
}

// The three commands work on one file in turn, and its content is compared once at the end, so
// each command must keep what the earlier ones wrote.
TEST_F(CliTest, ChangesAreWrittenIntoTheMainFile) {
  dir_.Write("belmoric.conf",
             "# Belmoric Agent\n"
             "agent.heartbeat_interval_seconds = 30\n"
             "UEM_HOST = old.example.invalid\n"
             "agent.custom_setting = x\n",
             0600);
  ExpectOutput({"config", "set", "-c", main_, "agent.heartbeat_interval_seconds", "45"},
               "Successfully updated 1 configuration value(s):\n"
               "  agent.heartbeat_interval_seconds=45\n"
               "Configuration saved to: " +
                   main_ + "\n");
  // Four arguments give three changes. The spaces around the first agent.plugin_dir are dropped
  // from its key, so both name one setting, and the later value, /b, wins. The ratio is reported
  // as 1e-07, although the file gets it in plain decimal form.
  ExpectOutput({"config", "update", "-c", main_, "api_gateway.UEM_HOST=new.example.invalid",
                " agent.plugin_dir = /a ", "agent.plugin_dir=/b", "auditor.ratio=1e-7"},
               "Successfully updated 3 configuration value(s):\n"
               "  api_gateway.UEM_HOST=new.example.invalid\n"
               "  agent.plugin_dir=/b\n"
               "  auditor.ratio=1e-07\n"
               "Configuration saved to: " +
                   main_ + "\n");
  ExpectOutput({"config", "delete", "agent.custom_setting", "--config", main_},
               "Successfully deleted configuration key: agent.custom_setting\n"
               "Configuration saved to: " +
                   main_ + "\n");
  // Existing keys are changed where they stand: the comment stays, and UEM_HOST keeps its short
  // name although it was set as api_gateway.UEM_HOST. The deleted line is gone, and the new keys
  // follow a blank line at the end.
  EXPECT_EQ(dir_.Read("belmoric.conf"),
            "# Belmoric Agent\n"
            "agent.heartbeat_interval_seconds = 45\n"
            "UEM_HOST = new.example.invalid\n"
            "\n"
            "agent.plugin_dir = /b\n"
            "auditor.ratio = 0.0000001\n");
  // The file was created readable by its owner alone, and rewriting it must not widen that.
  EXPECT_EQ(dir_.Mode("belmoric.conf"), 0600u);
  // No temporary or backup file may remain beside the main file.
  EXPECT_EQ(dir_.Entries(), std::set<std::string>{"belmoric.conf"});
  // Reading the ratio back gives the decimal text from the file, not the 1e-07 that update
  // reported.
  ExpectOutput({"config", "get", "-c", main_, "auditor.ratio"}, "auditor.ratio=0.0000001\n");
}

TEST_F(CliTest, FailedChangesLeaveTheMainFile) {
  const std::string before = "agent.heartbeat_interval_seconds = 30\n";
  dir_.Write("belmoric.conf", before);
  const std::string update_usage = UsageOf("update [key=value] [key=value] ...");
  // The first assignment is well formed, but the second has no equals sign. The whole command is
  // refused, so agent.a must not reach the file either.
  ExpectFailure({"config", "update", "-c", main_, "agent.a=1", "agent.b"},
                "Error: invalid format 'agent.b', expected key=value\n" + update_usage);
  ExpectFailure({"config", "update", "-c", main_, "=45"},
                "Error: empty key in '=45'\n" + update_usage);
  // A malformed key gets past the argument checks and is refused on saving, hence the different
  // start of the message.
  ExpectFailure({"config", "set", "-c", main_, "bad-key", "1"},
                "Error: failed to save config: invalid config key \"bad-key\": contains invalid "
                "character '-'\n" +
                    UsageOf("set [key] [value]"));
  // Delete tells two cases apart: agent.plugin_dir is a setting the agent knows but this file does
  // not contain, while agent.unknown, below, does not exist at all.
  ExpectFailure({"config", "delete", "-c", main_, "agent.plugin_dir"},
                "Error: failed to remove key from config file: none of the requested keys found "
                "in config file\n" +
                    UsageOf("delete [key]"));
  ExpectFailure(
      {"config", "delete", "-c", main_, "agent.unknown"},
      "Error: configuration key 'agent.unknown' does not exist\n" + UsageOf("delete [key]"));
  // The unclosed section header makes the override file unreadable. It is found beside the main
  // file without being named on the command line. It is written last because the commands above
  // expect errors other than this load failure.
  dir_.Write("belmoric-settings.conf", "[agent\n");
  AgentRun run = Agent({"config", "set", "-c", main_, "agent.plugin_dir", "/x"});
  EXPECT_EQ(run.exit_code, 1);
  // Only the start is matched, as the parser's own explanation follows the path.
  EXPECT_THAT(run.err,
              ::testing::StartsWith("Error: failed to load config: failed to load override "
                                    "config file '" +
                                    dir_.File("belmoric-settings.conf") + "'"));
  // One comparison at the end covers every failed command above, since none of them may change the
  // file.
  EXPECT_EQ(dir_.Read("belmoric.conf"), before);
  EXPECT_EQ(dir_.Entries(), (std::set<std::string>{"belmoric-settings.conf", "belmoric.conf"}));
}

// Covers both commands that write values. The unknown name is quoted as typed, while the
// suggestion uses the setting's lower-case name: "Logging.Levl" leads to "logging.level".
TEST_F(CliTest, AnUnknownKeyOfTheAgentsSectionsIsRefusedWithTheNearestKnownSetting) {
  const std::string before = "agent.heartbeat_interval_seconds = 30\n";
  dir_.Write("belmoric.conf", before);
  ExpectFailure({"config", "set", "-c", main_, "agent.heartbeat_interval_secnds", "45"},
                "Error: unknown setting \"agent.heartbeat_interval_secnds\" (did you mean "
                "\"agent.heartbeat_interval_seconds\"?)\n" +
                    UsageOf("set [key] [value]"));
  // The valid agent.plugin_dir comes first, so this also shows that nothing is written when a
  // later key is refused.
  ExpectFailure({"config", "update", "-c", main_, "agent.plugin_dir=/a", "Logging.Levl=debug"},
                "Error: unknown setting \"Logging.Levl\" (did you mean \"logging.level\"?)\n" +
                    UsageOf("update [key=value] [key=value] ..."));
  // Must come before the last command, which succeeds and so changes the file.
  EXPECT_EQ(dir_.Read("belmoric.conf"), before);
  // Plugins name their own settings.
  ExpectOutput({"config", "set", "-c", main_, "auditor.heartbeat_interval_secnds", "45"},
               "Successfully updated 1 configuration value(s):\n"
               "  auditor.heartbeat_interval_secnds=45\n"
               "Configuration saved to: " +
                   main_ + "\n");
}

// A setting that takes a list is refused whatever value is given, even a single word such as
// "database". The error names the override file beside the main file as the place for it.
TEST_F(CliTest, ListOnlySettingsAreRefusedForTheMainFile) {
  const std::string before = "agent.heartbeat_interval_seconds = 30\n";
  dir_.Write("belmoric.conf", before);
  const std::string override_file = dir_.File("belmoric-settings.conf");
  ExpectFailure({"config", "set", "-c", main_, "agent.plugins", "database"},
                "Error: 'agent.plugins' takes a list, which the main file cannot hold; set it in "
                "the override file '" +
                    override_file + "'\n" + UsageOf("set [key] [value]"));
  // Mixed case does not get around the refusal, and the valid heartbeat change before it is
  // dropped too: the file must still say 30.
  ExpectFailure({"config", "update", "-c", main_, "agent.heartbeat_interval_seconds=45",
                 "Logging.Outputs=stderr"},
                "Error: 'Logging.Outputs' takes a list, which the main file cannot hold; set it in "
                "the override file '" +
                    override_file + "'\n" + UsageOf("update [key=value] [key=value] ..."));
  EXPECT_EQ(dir_.Read("belmoric.conf"), before);
  // The error only points to the override file; the refused command must not create it.
  EXPECT_EQ(dir_.Entries(), std::set<std::string>{"belmoric.conf"});
  // A setting below a list-only one is text like any other.
  ExpectOutput({"config", "set", "-c", main_, "agent.plugins.restart_policy", "always"},
               "Successfully updated 1 configuration value(s):\n"
               "  agent.plugins.restart_policy=always\n"
               "Configuration saved to: " +
                   main_ + "\n");
}

// Reads the settings kept in the repository and writes nothing, so a change to them can fail this
// test. The paths print as written, starting with ./var, and are not resolved against the
// temporary working directory or the directory of the file.
TEST_F(CliTest, DevelopmentSettingsKeepEverythingUnderVar) {
  const std::string dev = std::string(BELMORIC_REPO_ROOT) + "/dev/belmoric.conf";
  ExpectOutput({"config", "get", "-c", dev, "agent.plugin_dir"},
               "agent.plugin_dir=./var/plugins\n");
  ExpectOutput({"config", "get", "-c", dev, "database.db_file_path"},
               "database.db_file_path=./var/data/belmoric_database.db\n");
  ExpectOutput({"config", "get", "-c", dev, "agent.log_file_path"},
               "agent.log_file_path=./var/log/agent.log\n");
  // Lists print in square brackets with spaces between the items, and an item with fields prints
  // as map[...].
  ExpectOutput({"config", "get", "-c", dev, "logging.outputs"},
               "logging.outputs=[map[type:stderr]]\n");
  ExpectOutput({"config", "get", "-c", dev, "agent.plugins"},
               "agent.plugins=[database api-gateway auditor monitoring]\n");
}

}  // namespace
}  // namespace belmoric::tests::cli
