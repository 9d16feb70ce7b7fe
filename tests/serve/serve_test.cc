/*
 * Runs the agent binary against configuration files in a temporary directory and checks what it
 * prints, how it exits and what it leaves on disk. A test writes the files first, since the agent
 * is given only the path of the main one, then starts the process, waits for a line or for the
 * exit, and compares. The helpers make the output comparable: a time stamp becomes a fixed word,
 * so whole lines can be matched exactly. A test that stops the agent with a signal it should
 * handle waits first until the handlers are in place, as an earlier signal would kill it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>

#include "internal/base/rfc3339.h"
#include "internal/base/testing/temp_dir.h"
#include "tests/agent_process/agent_process.h"

namespace belmoric::tests::serve {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
using ::testing::ElementsAreArray;

constexpr auto kStartUp = 30s;
constexpr auto kShutdown = 30s;

const std::string kServeUsage =
    "Usage: belmoric-agent serve [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  -c,--config TEXT            Path to configuration file\n"
    "\n";

// Settings of one run: every path in a temporary directory, debug records on standard error.
class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    dir_.Write("etc/belmoric.conf", "agent.plugin_dir = " + dir_.File("plugins") +
                                        "\ndatabase.db_file_path = " + dir_.File("data/db") +
                                        "\nagent.log_file_path = " + dir_.File("log/agent.log") +
                                        "\n");
    WriteOverride("[logging]\nlevel = \"debug\"\n[[logging.outputs]]\ntype = \"stderr\"\n");
  }

  // Replaces the whole override file, the constructor's stderr output included, so a caller that
  // still wants records on standard error must name that output itself.
  void WriteOverride(const std::string& text) { dir_.Write("etc/belmoric-settings.conf", text); }
  std::string MainFile() const { return dir_.File("etc/belmoric.conf"); }
  std::string OverrideFile() const { return dir_.File("etc/belmoric-settings.conf"); }

  AgentProcess Serve() { return AgentProcess({"serve", "-c", MainFile()}, dir_.path()); }

  TempDir dir_;
};

// The length of the time stamp a line starts with ("2026-01-02T03:04:05Z " or, in a zone other
// than UTC, "2026-01-02T08:34:05+05:30 "), its space included; 0 for a line without one.
std::size_t timeStampLength(std::string_view line) {
  // For "2026-01-02T03:04:05Z [INFO]" the space is at index 20 and the result is 21. A first word
  // that is no valid time, such as "Error:" or "Usage:", gives 0, so those lines stay as they are.
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || !base::ParseRFC3339(line.substr(0, space))) return 0;
  return space + 1;
}

// Standard error line by line, the time stamp of every log line replaced by "<time>".
std::vector<std::string> lines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (const std::size_t stamp = timeStampLength(line); stamp > 0) {
      line.replace(0, stamp, "<time> ");
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The lines among `all` that are one of `wanted`, in the order they were written.
std::vector<std::string> only(const std::vector<std::string>& all,
                              const std::vector<std::string>& wanted) {
  std::vector<std::string> kept;
  // Repeats are kept, so comparing the result with the wanted list fails on a missing line, a
  // second copy or a changed order, while unrelated lines in between do not matter.
  std::copy_if(all.begin(), all.end(), std::back_inserter(kept), [&](const std::string& line) {
    return std::find(wanted.begin(), wanted.end(), line) != wanted.end();
  });
  return kept;
}

std::string core(const std::string& level_and_text) {
  return "<time> " + level_and_text + " component=agent-core";
}

// Runs its arguments with SIGINT, SIGTERM and SIGHUP blocked.
constexpr const char* kBlockStopSignalsAndRun =
    "import os, signal, sys\n"
    "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})\n"
    "os.execv(sys.argv[1], sys.argv[1:])\n";

TEST_F(ServeTest, ASignalShutsTheAgentDownInFourPhasesAndAnotherChangesNothing) {
  struct Case {
    int first;
    std::string first_text;
    int second;
    // Started with the stop signals blocked, as a parent's mask survives exec.
    bool blocked = false;
  };
  // The last case repeats SIGTERM with the signals blocked by the parent: the agent must take them
  // in all the same, or the first signal would stay pending and no shutdown would start.
  for (const Case& c : std::vector<Case>{{SIGTERM, "terminated", SIGINT},
                                         {SIGINT, "interrupt", SIGTERM},
                                         {SIGHUP, "hangup", SIGTERM},
                                         {SIGTERM, "terminated", SIGHUP, true}}) {
    SCOPED_TRACE(c.first_text + (c.blocked ? ", started with the stop signals blocked" : ""));
    AgentProcess agent = c.blocked
                             ? AgentProcess({"serve", "-c", MainFile()}, dir_.path(),
                                            {"/usr/bin/python3", "-c", kBlockStopSignalsAndRun})
                             : Serve();
    ASSERT_TRUE(agent.WaitForErr("agent running, awaiting stop signal", kStartUp)) << agent.Err();
    EXPECT_EQ(agent.Err().find("shutdown phase"), std::string::npos);
    // The agent takes the signals over just after it says that it runs; until then they would
    // still end it.
    ASSERT_TRUE(agent.WaitUntilCaught({SIGINT, SIGTERM, SIGHUP}, kStartUp));

    ASSERT_TRUE(agent.Signal(c.first));
    // The first signal must be on record before the second is sent: with both pending the agent
    // could take the second first and name it in the log, where signal= must show the first.
    ASSERT_TRUE(agent.WaitForErr("received os signal", kShutdown)) << agent.Err();
    // The second signal, sent until the agent has gone, must neither end the process nor start
    // another shutdown.
    EXPECT_GE(agent.SignalUntilExit(c.second, kShutdown), 1);

    // Death by the second signal would give 128 plus its number, 130 for SIGINT, and not 0.
    ASSERT_EQ(agent.WaitForExit(kShutdown), 0) << agent.Err();
    EXPECT_EQ(agent.Out(), "");
    const std::vector<std::string> steps = {
        core("[DEBUG] all modules started, triggering plugin autostart sequence"),
        core("[DEBUG] agent running, awaiting stop signal"),
        core("[INFO] received os signal, shutting down gracefully signal=" + c.first_text),
        core("[INFO] initiating graceful shutdown sequence"),
        core("[DEBUG] shutdown phase phase=cancel-context"),
        core("[DEBUG] shutdown phase phase=stop-modules"),
        "<time> [INFO] all modules stopped component=agent-core:module-controller",
        core("[DEBUG] shutdown phase phase=flush-log-forwarding"),
        core("[DEBUG] shutdown phase phase=plugin-monitoring"),
        core("[INFO] belmoric agent shutdown complete"),
        core("[INFO] closing internal communication"),
    };
    const std::vector<std::string> written = lines(agent.Err());
    EXPECT_THAT(only(written, steps), ElementsAreArray(steps)) << agent.Err();
    // The last phase has nothing to watch after a signal.
    EXPECT_EQ(agent.Err().find("observing plugin shutdown"), std::string::npos);
  }
}

TEST_F(ServeTest, SettingsItCannotUseAreWarnedAboutOnceAtStartUp) {
  struct Case {
    std::string main_line;
    std::string logging_table;
    std::vector<std::string> warnings;
  };
  // Read once before the loop, so each case adds to the original text and not to that of the case
  // before.
  const std::string main_file = dir_.Read("etc/belmoric.conf");
  // The first case puts its faults in both files, the second in the override alone, and each
  // unknown name is reported with the file that holds it. The first case's added lines are 4 and 5
  // of the main file; the one without "=" is dropped, so the plugin directory stays the temporary
  // one.
  const std::vector<Case> cases = {
      {"agent.plugin_dri = /opt/plugins\nagent.plugin_dir /opt/plugins\n",
       "level = \"inof\"\n",
       {"<time> [WARN] log level not recognised setting=logging.level value=inof used=info "
        "component=agent-core:config",
        // A message holding "=" is quoted, the agent's own as a plugin's.
        core(R"([WARN] "config file line has no \"=\" and is ignored" file=)" + MainFile() +
             " line=5"),
        core("[WARN] unknown setting \"agent.plugin_dri\" (did you mean \"agent.plugin_dir\"?) "
             "file=" +
             MainFile())}},
      {"",
       "level = 3\nlevl = \"debug\"\n",
       {"<time> [WARN] log level not recognised setting=logging.level value=3 used=info "
        "component=agent-core:config",
        core("[WARN] unknown setting \"logging.levl\" (did you mean \"logging.level\"?) file=" +
             OverrideFile())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logging_table);
    dir_.Write("etc/belmoric.conf", main_file + c.main_line);
    // The case's keys go directly under [logging]; placed after [[logging.outputs]] they would
    // belong to that output's table.
    WriteOverride("[logging]\n" + c.logging_table + "[[logging.outputs]]\ntype = \"stderr\"\n");
    AgentProcess agent = Serve();
    // Logged at info, where the records of a running agent are not: the warnings themselves say
    // that the settings have been read.
    ASSERT_TRUE(agent.WaitForErr("unknown setting", kStartUp)) << agent.Err();
    ASSERT_TRUE(agent.WaitUntilCaught({SIGINT, SIGTERM}, kStartUp));
    ASSERT_TRUE(agent.Signal(SIGTERM));
    ASSERT_EQ(agent.WaitForExit(kShutdown), 0) << agent.Err();
    std::vector<std::string> warned;
    // Chosen by phrase and not by exact text, as only() would do: a warning with wrong wording or
    // one given twice must stay in the list and fail the comparison.
    for (const std::string& line : lines(agent.Err())) {
      if (line.find("unknown setting") != std::string::npos ||
          line.find("log level not recognised") != std::string::npos ||
          line.find("is ignored") != std::string::npos) {
        warned.push_back(line);
      }
    }
    EXPECT_THAT(warned, ElementsAreArray(c.warnings)) << agent.Err();
  }
}

TEST_F(ServeTest, StartUpFailuresExitWithTheirErrors) {
  struct Case {
    std::string name;
    std::string override_file;
    std::vector<std::string> err;
  };
  const std::string agent = BELMORIC_AGENT_BINARY;
  const std::string args = "args=[" + agent + " serve -c " + MainFile() + "]";
  // "[logging" has eight characters, so the line break that ends it is at column 9. The parser's
  // message shows it as a backslash and an n, which keeps the error on one line.
  const std::string override_error =
      "failed to load override config file '" + OverrideFile() + "': failed to read config file '" +
      OverrideFile() +
      "' as TOML: Error while parsing table header: expected ']', saw '\\n' (line 1, column 9)";
  // Output type names are case-sensitive: "file" is a valid type in another test here, "File" is
  // not.
  const std::string logging_error =
      "failed to create logger from config: failed to create File handler: unknown output type: "
      "File";
  const std::string directory_error =
      "the plugin directory agent.plugin_dir is not an absolute path: 5 (set in " + OverrideFile() +
      ")";
  // The first two cases fail while the settings are read, the third while the log outputs are set
  // up, hence its extra "configuration loaded" record. The overrides set no debug level, yet debug
  // records are expected, since these come before the logging settings apply. The cause appears
  // twice, as an ERROR record and as the plain "Error:" line.
  const std::vector<Case> cases = {
      {"a plugin directory that is no path",
       "[agent]\nplugin_dir = 5\n",
       {core("[DEBUG] command line arguments " + args),
        core("[INFO] agent starting version=0.51.0.0"),
        core("[ERROR] failed to load configuration error=" + directory_error),
        "Error: failed to load configuration: " + directory_error}},
      {"malformed override file",
       "[logging\n",
       {core("[DEBUG] command line arguments " + args),
        core("[INFO] agent starting version=0.51.0.0"),
        core("[ERROR] failed to load configuration error=" + override_error),
        "Error: failed to load configuration: " + override_error}},
      {"unknown log output type",
       "[[logging.outputs]]\ntype = \"File\"\n",
       {core("[DEBUG] command line arguments " + args),
        core("[INFO] agent starting version=0.51.0.0"),
        core("[DEBUG] configuration loaded plugin_dir=" + dir_.File("plugins")),
        core("[ERROR] failed to configure logging error=" + logging_error),
        "Error: failed to configure logging: " + logging_error}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteOverride(c.override_file);
    AgentProcess process = Serve();

    ASSERT_EQ(process.WaitForExit(kStartUp), 1) << process.Err();

    EXPECT_EQ(process.Out(), "");
    std::vector<std::string> expected = c.err;
    for (const std::string& usage_line : lines(kServeUsage))
      expected.push_back(usage_line);
    EXPECT_THAT(lines(process.Err()), ElementsAreArray(expected)) << process.Err();
    // A failed start must leave nothing behind: neither the main file's plugin directory nor one
    // named 5, which the numeric setting would create if it were taken as a path relative to the
    // working directory.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("plugins")));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("5")));
  }
}

// Under the service manager standard error is the journal's stream, named by JOURNAL_STREAM
// (device and inode): each record then starts with its priority, as the journal reads it, and
// carries no time of its own, which the journal records. Anywhere else the lines keep their time.
TEST_F(ServeTest, RecordsOnTheJournalStreamCarryTheirPriorityAndNoTimeOfTheirOwn) {
  struct Case {
    std::string name;
    // Sets JOURNAL_STREAM and runs the program.
    std::string launch;
    bool journal;
  };
  // The device and inode come from stat. In the command substitution descriptor 2 is still the
  // standard error the agent will inherit, so /proc/self/fd/2 names the right stream, and -L
  // follows the link to it. With the numbers of /dev/null the variable must have no effect.
  const std::vector<Case> cases = {
      {"standard error is the journal's stream",
       "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"", true},
      {"the journal's stream is another file",
       "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/null) exec \"$@\"", false},
  };
  dir_.Write("etc/belmoric.conf", dir_.Read("etc/belmoric.conf") + "agent.plugin_dri = /opt\n");
  // No plugins: the plugin manager refuses to start, an ERROR after the configured chain is in
  // place.
  WriteOverride(
      "[agent]\nplugins = []\n[logging]\nlevel = \"debug\"\n[[logging.outputs]]\n"
      "type = \"stderr\"\n");
  // The numbers are the syslog severities, a lower one being more serious.
  const std::map<std::string, std::string> priorities = {
      {"[DEBUG]", "<7>"}, {"[INFO]", "<6>"}, {"[WARN]", "<4>"}, {"[ERROR]", "<3>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With sh -c the word after the script becomes $0, so "$@" is just the program and its
    // arguments. exec replaces the shell, and the exit status is the agent's.
    AgentProcess process({"serve", "-c", MainFile()}, dir_.path(),
                         {"/bin/sh", "-c", c.launch, "sh"});
    ASSERT_EQ(process.WaitForExit(kStartUp), 1) << process.Err();

    std::vector<std::string> records;
    for (const std::string& line : lines(process.Err())) {
      // A record with both a priority and a time, "<6>2026-...", fits neither form and is left
      // out, so the checks for particular records below would miss it.
      const bool prioritized = line.size() > 3 && line[0] == '<' &&
                               std::isdigit(static_cast<unsigned char>(line[1])) &&
                               line[2] == '>' && line[3] == '[';
      if (prioritized || line.starts_with("<time> [")) records.push_back(line);
    }
    // The failure of serve, which the command prints after the log, and its usage text: errors
    // for the journal too.
    std::vector<std::string> failure = lines(process.Err());
    // Drops everything before the error line. If there is none, the whole list goes and the
    // assertion below fails.
    failure.erase(failure.begin(),
                  std::find_if(failure.begin(), failure.end(), [&](const std::string& line) {
                    return line.starts_with(c.journal ? "<3>Error: " : "Error: ");
                  }));
    ASSERT_FALSE(failure.empty()) << process.Err();
    for (const std::string& line : failure) {
      EXPECT_EQ(line.starts_with("<3>"), c.journal) << line;
    }
    ASSERT_FALSE(records.empty()) << process.Err();
    for (const std::string& record : records) {
      SCOPED_TRACE(record);
      if (!c.journal) {
        EXPECT_TRUE(record.starts_with("<time> [")) << "a line of its own time";
        continue;
      }
      const std::size_t close = record.find(']');
      ASSERT_NE(close, std::string::npos);
      // In "<6>[INFO] agent" the bracket closes at index 8, so six characters from index 3 give
      // "[INFO]".
      const std::string level = record.substr(3, close - 2);
      ASSERT_TRUE(priorities.contains(level));
      EXPECT_EQ(record.substr(0, 3), priorities.at(level));
    }
    const std::string first = c.journal ? "<6>" : "<time> ";
    const std::string warn = c.journal ? "<4>" : "<time> ";
    const std::string error = c.journal ? "<3>" : "<time> ";
    EXPECT_THAT(records, ::testing::Contains(first + "[INFO] agent starting version=0.51.0.0 "
                                                     "component=agent-core"));
    EXPECT_THAT(records, ::testing::Contains(::testing::StartsWith(
                             warn + "[WARN] unknown setting \"agent.plugin_dri\"")));
    EXPECT_THAT(records, ::testing::Contains(::testing::StartsWith(
                             error + "[ERROR] failed during module startup sequence")));
  }
}

// Standard output is the journal's stream as well under the service manager: a "stdout" output's
// records carry their priority there, and no time of their own.
TEST_F(ServeTest, AStandardOutputOutputOnTheJournalsStreamCarriesThePriority) {
  WriteOverride("[agent]\nplugins = []\n[[logging.outputs]]\ntype = \"stdout\"\n");
  // Inside $(...) standard output is the substitution's own pipe, so /proc/self/fd/1 would name
  // the wrong stream; $$ remains the id of the outer shell, whose descriptor 1 is the one the
  // agent inherits.
  AgentProcess process(
      {"serve", "-c", MainFile()}, dir_.path(),
      {"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$@\"", "sh"});
  ASSERT_EQ(process.WaitForExit(kStartUp), 1) << process.Err();
  EXPECT_THAT(lines(process.Out()),
              ::testing::Contains("<6>[INFO] rolling back modules due to startup failure "
                                  "failed=agent-core:plugin-manager "
                                  "component=agent-core:module-controller"))
      << process.Out();
  EXPECT_THAT(lines(process.Out()), ::testing::Contains(::testing::StartsWith(
                                        "<3>[ERROR] failed during module startup sequence")));
}

TEST_F(ServeTest, AMainFileNamedOnTheCommandLineMustExist) {
  const std::string missing = dir_.File("etc/missing.conf");
  const std::string agent = BELMORIC_AGENT_BINARY;
  const std::string error = "config file '" + missing + "' not found";
  // The second form gives no subcommand, yet a missing file must be reported in the same way.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"serve", "-c", missing}, {"--config", missing}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    AgentProcess process(args, dir_.path());

    ASSERT_EQ(process.WaitForExit(kStartUp), 1) << process.Err();

    EXPECT_EQ(process.Out(), "");
    std::string command_line = agent;
    for (const std::string& arg : args)
      command_line += " " + arg;
    std::vector<std::string> expected = {
        core("[DEBUG] command line arguments args=[" + command_line + "]"),
        core("[INFO] agent starting version=0.51.0.0"),
        core("[ERROR] failed to load configuration error=" + error),
        "Error: failed to load configuration: " + error};
    // The first four lines are matched exactly; what comes after them is left open. The size check
    // keeps the end iterator within the vector.
    const std::vector<std::string> written = lines(process.Err());
    ASSERT_GE(written.size(), expected.size()) << process.Err();
    EXPECT_THAT(std::vector(written.begin(), written.begin() + expected.size()),
                ElementsAreArray(expected));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("plugins")));
}

TEST_F(ServeTest, AnAutostartListInTheMainFileStopsStartUpNamingTheOverrideFile) {
  // A value in this file does not count as a list of plugins, so the configuration is accepted and
  // the start fails later, with the modules.
  dir_.Write("etc/belmoric.conf", dir_.Read("etc/belmoric.conf") + "agent.plugins = database\n");
  AgentProcess process = Serve();

  ASSERT_EQ(process.WaitForExit(kStartUp), 1) << process.Err();

  EXPECT_THAT(process.Err(),
              ::testing::HasSubstr("\nError: failed during module startup sequence: "))
      << process.Err();
  EXPECT_THAT(process.Err(),
              ::testing::HasSubstr("no plugins configured: 'agent.plugins' holds no list of plugin "
                                   "names; set it in the override file '" +
                                   OverrideFile() + "'\n"));
  // Nothing was installed: the plugin directory holds only the lock the agent took on it.
  std::vector<std::string> entries;
  // Iterating throws if the directory is absent, so the test also requires that the agent created
  // it, unlike the configuration errors, which leave no directory.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.File("plugins")))
    entries.push_back(entry.path().filename().string());
  EXPECT_THAT(entries, ElementsAreArray({"belmoric-agent.lock"}));
}

TEST_F(ServeTest, ASecondAgentOnTheSamePluginOrDataDirectoryFailsAtOnceNamingTheFirst) {
  // Runs through the whole loop, so each second agent meets its locks; waiting for this line makes
  // sure they are held.
  AgentProcess first = Serve();
  ASSERT_TRUE(first.WaitForErr("agent running, awaiting stop signal", kStartUp)) << first.Err();
  const std::string holder = "is in use by another agent (pid " + std::to_string(first.pid()) + ")";
  struct Case {
    std::string name;
    std::string main_file;
    std::string error;
  };
  // The data directory is the parent of the database file: data/db gives data. Where both
  // directories clash, as in the first case, the plugin directory is the one named.
  const std::vector<Case> cases = {
      {"the same settings", dir_.Read("etc/belmoric.conf"),
       "Error: plugin directory " + dir_.File("plugins") + " " + holder},
      {"another plugin directory, the same data directory",
       "agent.plugin_dir = " + dir_.File("other-plugins") +
           "\ndatabase.db_file_path = " + dir_.File("data/db") + "\n",
       "Error: data directory " + dir_.File("data") + " " + holder},
      {"the same plugin directory, another data directory",
       "agent.plugin_dir = " + dir_.File("plugins") +
           "\ndatabase.db_file_path = " + dir_.File("other-data/db") + "\n",
       "Error: plugin directory " + dir_.File("plugins") + " " + holder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("second/belmoric.conf", c.main_file);
    dir_.Write("second/belmoric-settings.conf",
               "[logging]\nlevel = \"debug\"\n[[logging.outputs]]\ntype = \"stderr\"\n");
    AgentProcess second({"serve", "-c", dir_.File("second/belmoric.conf")}, dir_.path());
    ASSERT_EQ(second.WaitForExit(kStartUp), 1) << second.Err();
    EXPECT_THAT(second.Err(), ::testing::HasSubstr(c.error + "\n")) << second.Err();
    EXPECT_EQ(second.Err().find("module"), std::string::npos) << "no module may start";
  }

  // The lock goes with its holder, however it ends.
  ASSERT_TRUE(first.Signal(SIGKILL));
  // SIGKILL gives the agent no chance to clean up; 128 + 9 = 137 confirms that it ended that way.
  // The next agent uses the same directories and must start.
  ASSERT_EQ(first.WaitForExit(kShutdown), 128 + SIGKILL);
  AgentProcess next = Serve();
  ASSERT_TRUE(next.WaitForErr("agent running, awaiting stop signal", kStartUp)) << next.Err();
  ASSERT_TRUE(next.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(next.Signal(SIGTERM));
  EXPECT_EQ(next.WaitForExit(kShutdown), 0) << next.Err();
}

TEST_F(ServeTest, StandardErrorStandsInForALogFileThatCannotBeOpenedUntilItCan) {
  // With a plain file in place of a directory, the open fails for any user, root included, which
  // removed permissions would not achieve.
  dir_.Write("blocker", "a file where the log directory should be");
  const std::string log = dir_.File("blocker/agent.log");
  // The file is the only output listed, so once logging is configured a record can reach standard
  // error only through the fallback.
  WriteOverride(
      "[logging]\nlevel = \"debug\"\n[[logging.outputs]]\ntype = \"file\"\n"
      "[logging.outputs.config]\npath = \"" +
      log + "\"\n");
  AgentProcess agent = Serve();
  ASSERT_TRUE(agent.WaitForErr("agent running, awaiting stop signal", kStartUp)) << agent.Err();
  ASSERT_TRUE(agent.WaitUntilCaught({SIGINT, SIGTERM}, kStartUp));
  const std::string broken = "log output " + log + " cannot be written (open " + log +
                             ": not a directory); its records go to standard error until it "
                             "works again";
  const std::vector<std::string> before = lines(agent.Err());
  // The notice stands once however many records are diverted, and it carries no time stamp, which
  // is why it is compared without "<time>".
  EXPECT_EQ(std::count(before.begin(), before.end(), broken), 1) << agent.Err();
  EXPECT_THAT(before, ::testing::Contains(core("[DEBUG] logging system configured")));

  // Removed before the signal, so the records of the shutdown are the ones that find the path
  // usable; the agent has to create the directory itself, as nothing here does.
  std::filesystem::remove(dir_.File("blocker"));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  ASSERT_EQ(agent.WaitForExit(kShutdown), 0) << agent.Err();

  EXPECT_THAT(agent.Err(), ::testing::HasSubstr("log output " + log +
                                                " works again; its records no longer go to "
                                                "standard error\n"));
  // The last record must be in the file alone: once the file works again, the agent no longer
  // writes to standard error as well.
  EXPECT_EQ(agent.Err().find("belmoric agent shutdown complete"), std::string::npos);
  EXPECT_THAT(dir_.Read("blocker/agent.log"),
              ::testing::HasSubstr("[INFO] belmoric agent shutdown complete component=agent-core"));
}

}  // namespace
}  // namespace belmoric::tests::serve
