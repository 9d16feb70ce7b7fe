/*
 * Runs logging setup end to end: a test builds a Config, installs it with ConfigureFromConfig,
 * logs through module loggers, and compares what reached a temporary file or the captured standard
 * error. Setup replaces process-wide state (default logger, filter, interceptor, task failure
 * reporter), so the fixture undoes it after each test and a test may configure more than once. A
 * log file is read only after the calls that should have written to it. The last two tests are
 * tables that call the settings parsers directly and need no fixture.
 */
#include "internal/logging/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/task_group.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/logging/component_filter.h"
#include "internal/logging/file_output_config.h"
#include "internal/logging/log_interceptor.h"
#include "internal/logging/test_support.h"

namespace belmoric::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as empty text, so a check that some text is absent proves
// nothing unless another check finds text that is there.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The newline that ends the last record adds no empty element: "a\nb\n" gives two lines and empty
// text gives none, so the size can be compared with the number of records expected.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Keeps the process-wide logging state of one test from reaching the next. TearDown runs before
// the members are destroyed, so the configured chain is taken out of the globals before temp_dir_
// goes.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = std::make_unique<Logger>(Default()); }
  // Clearing the filter and interceptor matters to later tests as well:
  // AnOutputThatCannotBeBuiltStopsTheConfiguration expects no interceptor and a failing
  // UpdateGlobalLevel, which would not hold with a chain left over from an earlier test.
  void TearDown() override {
    SetDefault(*previous_);
    SetGlobalFilterHandler(nullptr);
    SetGlobalInterceptor(nullptr);
    base::SetTaskFailureReporter(nullptr);
  }

  // Sets the path alone, so the output has no "level" of its own and writes whatever the filter
  // passes, and its size, age and compression settings take the parser's defaults.
  static OutputConfig FileOutput(const fs::path& path) {
    return OutputConfig{"file", {{"path", path.string()}}};
  }

  // Must stay above dir_, which is initialised from it: members are initialised in the order they
  // are declared.
  base::testing::TempDir temp_dir_;
  const fs::path dir_ = temp_dir_.path();
  std::unique_ptr<Logger> previous_;
  // No test here puts a forwarder into the slot; the chain is only handed it.
  std::shared_ptr<LogForwarderSlot> slot_ = std::make_shared<LogForwarderSlot>();
};

TEST_F(SetupTest, StartUpLoggerWritesDebugAndAboveToStandardError) {
  testing::StderrCapture capture;
  SetupBootstrapLogging();
  Logger logger = NewModuleLogger("agent-core");
  logger.Trace("not shown");
  logger.Debug("command line arguments", "request_id", "r1");
  const auto lines = Lines(capture.Take());
  // One line shows that the Trace record was dropped, since the start-up handler begins at DEBUG.
  ASSERT_EQ(lines.size(), 1u);
  // The attributes of the call come before the component that the module logger adds.
  EXPECT_THAT(lines[0],
              HasSubstr(" [DEBUG] command line arguments request_id=r1 component=agent-core"));
}

TEST_F(SetupTest, DefaultSettingsGiveTextLinesOnStandardErrorAtInfoWithoutMuting) {
  testing::StderrCapture capture;
  SetupBootstrapLogging();
  // Logs through the start-up logger first and through the configured chain later. The same object
  // must follow the change: its second Debug is dropped at info, and its Info is still written.
  Logger logger = NewModuleLogger("agent-core:scheduler");  // made before configuration
  logger.Debug("before configuration");
  ASSERT_TRUE(ConfigureFromConfig(DefaultConfig(), slot_).has_value());
  logger.Debug("dropped at info");
  logger.Info("after configuration", "request_id", "r2");
  const auto lines = Lines(capture.Take());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[DEBUG] before configuration component=agent-core:scheduler"));
  EXPECT_THAT(lines[1],
              HasSubstr("[INFO] after configuration request_id=r2 component=agent-core:scheduler"));
}

TEST_F(SetupTest, ConfiguredChainRegistersItsFilterAndInterceptor) {
  Config config = DefaultConfig();
  config.Outputs = {FileOutput(dir_ / "agent.log")};
  // The component's own level overrides the global one, so the scheduler's Debug passes while the
  // plugin runtime's is held to the global info.
  config.Components = {{"agent-core:scheduler", "debug"}};
  ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
  ASSERT_NE(GlobalInterceptor(), nullptr);
  Logger scheduler = NewModuleLogger("agent-core:scheduler");
  Logger runtime = NewModuleLogger("agent-core:plugin-runtime");
  scheduler.Debug("scheduler detail");
  runtime.Debug("runtime detail hidden");
  // Works on the filter that createLoggerFromConfig registered, without configuring again, and
  // loggers that already exist follow it: the next Debug of `runtime` is written.
  ASSERT_TRUE(UpdateGlobalLevel("debug").has_value());
  runtime.Debug("runtime detail shown");
  const std::string text = ReadText(dir_ / "agent.log");
  EXPECT_THAT(text, HasSubstr("scheduler detail"));
  EXPECT_THAT(text, Not(HasSubstr("runtime detail hidden")));
  EXPECT_THAT(text, HasSubstr("runtime detail shown"));
}

TEST_F(SetupTest, ARecordBelowItsLevelFormatsNothing) {
  Config config = DefaultConfig();
  config.Outputs = {FileOutput(dir_ / "agent.log")};
  ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
  int computed = 0;
  // Counts its calls, because the log text alone cannot show whether the value of a dropped record
  // was computed.
  auto expensive = [&] {
    ++computed;
    return Value("detail");
  };
  Logger logger = NewModuleLogger("agent-core:plugin-runtime");
  logger.Debug("dropped", LazyAttr("detail", expensive));
  EXPECT_EQ(computed, 0);
  logger.Info("written", LazyAttr("detail", expensive));
  // With a single output the value is computed once, when the record is written.
  EXPECT_EQ(computed, 1);
  EXPECT_THAT(ReadText(dir_ / "agent.log"), HasSubstr("[INFO] written detail=detail"));
}

TEST_F(SetupTest, JsonRecordsInAFileWithSourcePositionsOnlyWhenAsked) {
  for (bool add_source : {false, true}) {
    // A separate file for each pass, so that the check for exactly one line does not depend on
    // what the other pass wrote.
    const fs::path path = dir_ / (add_source ? "with.log" : "without.log");
    Config config = DefaultConfig();
    config.Format = "json";
    config.Level = "trace";
    config.AddSource = add_source;
    config.Outputs = {FileOutput(path)};
    ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
    NewModuleLogger("agent-core").Trace("fine detail", "n", 1);
    const auto lines = Lines(ReadText(path));
    ASSERT_EQ(lines.size(), 1u);
    const auto record = nlohmann::json::parse(lines[0]);
    // In JSON the trace level appears as an offset from DEBUG, four below it, rather than under a
    // name of its own.
    EXPECT_EQ(record["level"], "DEBUG-4");
    EXPECT_EQ(record["msg"], "fine detail");
    EXPECT_EQ(record["n"], 1);
    EXPECT_EQ(record["component"], "agent-core");
    EXPECT_EQ(record.contains("source"), add_source);
    if (add_source) {
      // The position is that of the logging call in this test, not of a place inside the logger.
      EXPECT_EQ(record["source"]["file"], __FILE__);
    }
  }
}

TEST_F(SetupTest, TextLinesGiveTheSourcePositionOnlyWhenAsked) {
  for (bool add_source : {false, true}) {
    const fs::path path = dir_ / (add_source ? "with.log" : "without.log");
    Config config = DefaultConfig();
    config.AddSource = add_source;
    config.Outputs = {FileOutput(path)};
    ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
    // The logging call must stay on the very next line; anything put between the two makes the
    // expected source position wrong.
    const int call_line = __LINE__ + 1;
    NewModuleLogger("agent-core").Info("plugin started", "n", 1);
    const auto lines = Lines(ReadText(path));
    ASSERT_EQ(lines.size(), 1u);
    const std::string source = std::string(__FILE__) + ":" + std::to_string(call_line);
    if (add_source) {
      // The source position stands between the message and the attributes of the call.
      EXPECT_THAT(lines[0], HasSubstr(" [INFO] plugin started source=" + source +
                                      " n=1 component=agent-core"));
    } else {
      EXPECT_THAT(lines[0], HasSubstr(" [INFO] plugin started n=1 component=agent-core"));
      EXPECT_THAT(lines[0], Not(HasSubstr("source=")));
    }
  }
}

TEST_F(SetupTest, ALevelThatCannotBeReadIsWarnedAboutOnceWithTheLevelUsedInstead) {
  const fs::path path = dir_ / "agent.log";
  Config config = DefaultConfig();
  // The filter takes "info" for this value. "verbose" below cannot be read either and falls back
  // to the global level, so to info as well, while "warn" is readable and gives no warning.
  config.Level = "inof";
  config.Components = {{"agent-core:plugin-runtime", "verbose"}, {"agent-core:scheduler", "warn"}};
  config.Outputs = {FileOutput(path)};
  ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
  NewModuleLogger("agent-core").Debug("dropped at info");
  NewModuleLogger("agent-core:plugin-runtime").Info("at the global level");
  NewModuleLogger("agent-core:scheduler").Info("dropped at warn");
  const auto lines = Lines(ReadText(path));
  // Two warnings and one record: the Debug is below info and the scheduler's Info is below its own
  // warn. The warnings are in the file because ConfigureFromConfig writes them after it has
  // installed the new logger.
  ASSERT_EQ(lines.size(), 3u) << ReadText(path);
  EXPECT_THAT(lines[0], HasSubstr(" [WARN] log level not recognised setting=logging.level "
                                  "value=inof used=info component=agent-core:config"));
  EXPECT_THAT(lines[1], HasSubstr(" [WARN] log level not recognised "
                                  "setting=logging.components.agent-core:plugin-runtime "
                                  "value=verbose used=info component=agent-core:config"));
  EXPECT_THAT(lines[2],
              HasSubstr(" [INFO] at the global level component=agent-core:plugin-runtime"));
}

TEST_F(SetupTest, EveryOutputGetsEachRecordAndAFailingOneIsReportedOnStandardError) {
  // A regular file where the path needs a directory makes the open fail with "not a directory"
  // whatever rights the user running the test has, which a permission bit would not do for root.
  std::ofstream(dir_ / "blocker") << "not a directory";
  const fs::path unwritable = dir_ / "blocker" / "agent.log";
  Config config = DefaultConfig();
  config.Outputs = {OutputConfig{"stderr", {}}, FileOutput(unwritable)};
  testing::StderrCapture capture;
  ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
  NewModuleLogger("agent-core").Info("to both");
  const auto lines = Lines(capture.Take());
  // The record appears once, from the standard error output that is listed first, followed by the
  // file's error. An unwritable file does not make the configuration itself fail.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[INFO] to both component=agent-core"));
  EXPECT_EQ(lines[1], "logger handler error: open " + unwritable.string() + ": not a directory");

  config.Outputs = {OutputConfig{"stderr", {}}, FileOutput(dir_ / "ok.log")};
  ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
  testing::StderrCapture second;
  NewModuleLogger("agent-core").Info("to both again");
  EXPECT_THAT(second.Take(), HasSubstr("to both again"));
  EXPECT_THAT(ReadText(dir_ / "ok.log"), HasSubstr("[INFO] to both again component=agent-core"));
}

TEST_F(SetupTest, WithoutAStandardErrorOutputStandardErrorStandsInForAnUnwritableFile) {
  std::ofstream(dir_ / "blocker") << "not a directory";
  const fs::path log = dir_ / "blocker" / "agent.log";
  Config config = DefaultConfig();
  config.Outputs = {FileOutput(log)};
  testing::StderrCapture capture;
  ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
  Logger logger = NewModuleLogger("agent-core");
  logger.Info("first");
  logger.Info("second");
  // With the blocker gone, the next record makes the writer try again; it has to create the
  // missing directory before it can open the log.
  fs::remove(dir_ / "blocker");
  logger.Info("third");
  const auto lines = Lines(capture.Take());
  // One notice for the whole outage, the two records, then one notice that the file works again.
  // The third record is not among them.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "log output " + log.string() + " cannot be written (open " + log.string() +
                          ": not a directory); its records go to standard error until it works "
                          "again");
  EXPECT_THAT(lines[1], HasSubstr("[INFO] first component=agent-core"));
  EXPECT_THAT(lines[2], HasSubstr("[INFO] second component=agent-core"));
  EXPECT_EQ(lines[3], "log output " + log.string() +
                          " works again; its records no longer go to standard error");
  // Records that went to standard error during the outage are not written to the file afterwards.
  EXPECT_THAT(Lines(ReadText(log)), ::testing::ElementsAre(HasSubstr("[INFO] third")));
}

// An output's own "level" is the lowest it writes, above what the filter passes: standard error
// can show the failures while the file keeps everything. Such a standard error output does not
// show every record, so it still stands in for a file that cannot be written, with the records it
// leaves out.
TEST_F(SetupTest, AnOutputsLevelIsTheLowestItWrites) {
  Config config = DefaultConfig();
  config.Outputs = {OutputConfig{"stderr", {{"level", "warn"}}}, FileOutput(dir_ / "ok.log")};
  testing::StderrCapture capture;
  ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
  Logger logger = NewModuleLogger("agent-core");
  logger.Info("routine");
  logger.Warn("degraded");
  logger.Error("failed");
  auto lines = Lines(capture.Take());
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr("[WARN] degraded"));
  EXPECT_THAT(lines[1], HasSubstr("[ERROR] failed"));
  EXPECT_THAT(Lines(ReadText(dir_ / "ok.log")),
              ::testing::ElementsAre(HasSubstr("[INFO] routine"), HasSubstr("[WARN] degraded"),
                                     HasSubstr("[ERROR] failed")));

  // Standard error stands in for the file with the records its own output leaves out, and each
  // record shows there once; an output at "trace" leaves none out.
  std::ofstream(dir_ / "blocker") << "not a directory";
  const fs::path unwritable = dir_ / "blocker" / "agent.log";
  const auto handler_error = ::testing::StartsWith("logger handler error: open " +
                                                   unwritable.string() + ": not a directory");
  struct Case {
    std::string level;
    std::vector<::testing::Matcher<std::string>> lines;
  };
  const std::vector<Case> cases = {
      {"warn",
       {::testing::StartsWith("log output " + unwritable.string() + " cannot be written"),
        HasSubstr("[INFO] routine"), HasSubstr("[WARN] degraded"), HasSubstr("[ERROR] failed")}},
      {"trace",
       {HasSubstr("[INFO] routine"), handler_error, HasSubstr("[WARN] degraded"), handler_error,
        HasSubstr("[ERROR] failed"), handler_error}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    config.Outputs = {OutputConfig{"stderr", {{"level", c.level}}}, FileOutput(unwritable)};
    testing::StderrCapture second;
    ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
    logger = NewModuleLogger("agent-core");
    logger.Info("routine");
    logger.Warn("degraded");
    logger.Error("failed");
    EXPECT_THAT(Lines(second.Take()), ::testing::ElementsAreArray(c.lines));
  }
}

TEST_F(SetupTest, AnOutputThatCannotBeBuiltStopsTheConfiguration) {
  struct Case {
    OutputConfig output;
    std::string error;
  };
  // Each error is wrapped twice: the cause, then the output type, then the configuration as a
  // whole. Types are compared exactly, so "File" and "STDERR" are unknown, and an empty type
  // leaves two spaces in the message. A path that is not a string counts as missing.
  const std::vector<Case> cases = {
      {{"syslog", {}},
       "failed to create logger from config: failed to create syslog handler: syslog output not "
       "yet implemented"},
      {{"File", {}},
       "failed to create logger from config: failed to create File handler: unknown output type: "
       "File"},
      {{"STDERR", {}},
       "failed to create logger from config: failed to create STDERR handler: unknown output "
       "type: STDERR"},
      {{"", {}},
       "failed to create logger from config: failed to create  handler: unknown output type: "},
      {{"file", {{"max_size", 5}}},
       "failed to create logger from config: failed to create file handler: file output requires "
       "'path' parameter"},
      {{"file", {{"path", 5}}},
       "failed to create logger from config: failed to create file handler: file output requires "
       "'path' parameter"},
  };
  SetupBootstrapLogging();
  // Kept to compare by pointer, which shows that the start-up handler itself is still installed
  // and not an equal one.
  const HandlerPtr bootstrap = Default().handler();
  for (const Case& c : cases) {
    Config config = DefaultConfig();
    // A valid output comes first, so the failure happens when one handler has already been built;
    // that handler must not be installed either.
    config.Outputs = {OutputConfig{"stderr", {}}, c.output};
    auto result = ConfigureFromConfig(config, slot_);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_EQ(Default().handler(), bootstrap) << "nothing is installed";
    EXPECT_EQ(GlobalInterceptor(), nullptr);
  }
  // Fails because no filter was registered: createLoggerFromConfig registers one only after all
  // outputs have been built.
  EXPECT_FALSE(UpdateGlobalLevel("debug").has_value());
}

TEST_F(SetupTest, NoOutputsGiveJsonOnStandardError) {
  Config config = DefaultConfig();
  // DefaultConfig lists a standard error output, so the list has to be emptied to reach the
  // built-in one. That one is JSON whatever Format says.
  config.Outputs.clear();
  testing::StderrCapture capture;
  ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
  NewModuleLogger("agent-core").Warn("json by default");
  const auto lines = Lines(capture.Take());
  ASSERT_EQ(lines.size(), 1u);
  const auto record = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(record["level"], "WARN");
  EXPECT_EQ(record["msg"], "json by default");
}

TEST_F(SetupTest, ForwardingFollowsTheMasterSwitch) {
  Config config = DefaultConfig();
  config.Outputs = {FileOutput(dir_ / "agent.log")};
  config.EnableForwarding = true;
  ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
  NewModuleLogger("agent-core").Info("kept");
  // Exactly one entry, so configuring has added none of its own; the default levels are all
  // readable and cause no warning.
  ASSERT_EQ(GlobalInterceptor()->BufferedEntries().size(), 1u);

  config.EnableForwarding = false;
  // Configuring again registers a new interceptor with its own buffer, so the entry kept above
  // cannot show up in the check below.
  ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
  NewModuleLogger("agent-core").Info("not kept");
  EXPECT_TRUE(GlobalInterceptor()->BufferedEntries().empty());
}

TEST_F(SetupTest, EscapedTaskExceptionsAreLogged) {
  Config config = DefaultConfig();
  config.Outputs = {FileOutput(dir_ / "agent.log")};
  ASSERT_TRUE(ConfigureFromConfig(config, slot_).has_value());
  {
    // Destroyed at the end of this block, before the file is read, so the check depends on the
    // destructor waiting for the task. The reporter that logs the exception was installed by
    // ConfigureFromConfig.
    base::TaskGroup tasks;
    tasks.Go("plugin-monitor", [] { throw std::runtime_error("boom"); });
  }
  EXPECT_THAT(ReadText(dir_ / "agent.log"),
              HasSubstr("[ERROR] task ended by an unexpected exception task=plugin-monitor "
                        "error=boom component=agent-core:log-interceptor"));
}

// The limit of a failing output's reports: ten pairs, then one a minute, unless it says otherwise
// with positive integers.
TEST(FileOutputConfigTest, ReadsTheLimitOfFallbackNotices) {
  using Settings = std::map<std::string, nlohmann::json>;
  struct Case {
    Settings settings;
    std::int64_t burst;
    std::chrono::nanoseconds interval;
  };
  // Integers written as text are accepted, with spaces around them too: " 3 " gives 3. Zero,
  // negative numbers, fractions and text with a unit such as "1m" give the default, 10 notices and
  // 60 seconds.
  const std::vector<Case> cases = {
      {{}, 10, std::chrono::seconds(60)},
      {{{"fallback_notices", 2}, {"fallback_notice_interval_seconds", 600}},
       2,
       std::chrono::seconds(600)},
      {{{"fallback_notices", " 3 "}, {"fallback_notice_interval_seconds", "5"}},
       3,
       std::chrono::seconds(5)},
      {{{"fallback_notices", 0}, {"fallback_notice_interval_seconds", -5}},
       10,
       std::chrono::seconds(60)},
      {{{"fallback_notices", 1.5}, {"fallback_notice_interval_seconds", "1m"}},
       10,
       std::chrono::seconds(60)},
  };
  for (const Case& c : cases) {
    const RecordLimit limit = parseFallbackNotices(c.settings);
    EXPECT_EQ(limit.burst, c.burst) << nlohmann::json(c.settings).dump();
    EXPECT_EQ(limit.interval, c.interval) << nlohmann::json(c.settings).dump();
  }
}

TEST(FileOutputConfigTest, ReadsSettingsLeniently) {
  using Settings = std::map<std::string, nlohmann::json>;
  struct Case {
    Settings settings;
    FileOutputConfig expected;
  };
  // Expected values are path, max_size, max_age, max_files and compress. A number that is
  // fractional, has a unit or does not fit a signed 64-bit integer gives the default;
  // 9223372036854775808 is one too large, as text or as a number. Negative ages are kept, unlike
  // negative notice limits. For compress, " F " reads as false, but "no" and the number 0 are not
  // read as booleans and leave it true.
  const std::vector<Case> cases = {
      {{{"path", "/l/a.log"}}, {"/l/a.log", 100, 7, 3, true}},
      {{{"path", ""}}, {"", 100, 7, 3, true}},
      {{{"path", "p"}, {"max_size", " 50 "}}, {"p", 50, 7, 3, true}},
      {{{"path", "p"}, {"max_size", 50.5}}, {"p", 100, 7, 3, true}},
      {{{"path", "p"}, {"max_size", "50MB"}}, {"p", 100, 7, 3, true}},
      {{{"path", "p"}, {"max_size", nlohmann::json::parse("50")}}, {"p", 50, 7, 3, true}},
      {{{"path", "p"}, {"max_age", -1}, {"max_files", "+4"}}, {"p", 100, -1, 4, true}},
      {{{"path", "p"}, {"max_files", true}}, {"p", 100, 7, 3, true}},
      {{{"path", "p"}, {"max_files", "9223372036854775808"}}, {"p", 100, 7, 3, true}},
      {{{"path", "p"}, {"max_files", std::uint64_t{9223372036854775808u}}}, {"p", 100, 7, 3, true}},
      {{{"path", "p"}, {"max_age", " -12\t"}}, {"p", 100, -12, 3, true}},
      {{{"path", "p"}, {"compress", "no"}}, {"p", 100, 7, 3, true}},
      {{{"path", "p"}, {"compress", " F "}}, {"p", 100, 7, 3, false}},
      {{{"path", "p"}, {"compress", false}}, {"p", 100, 7, 3, false}},
      {{{"path", "p"}, {"compress", 0}}, {"p", 100, 7, 3, true}},
  };
  for (const Case& c : cases) {
    auto parsed = parseFileConfig(c.settings);
    // Unreadable optional settings never fail the parse, and an empty path is accepted here; it is
    // a missing path or one that is not a string that gives an error.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->Path, c.expected.Path);
    EXPECT_EQ(parsed->MaxSize, c.expected.MaxSize) << nlohmann::json(c.settings).dump();
    EXPECT_EQ(parsed->MaxAge, c.expected.MaxAge) << nlohmann::json(c.settings).dump();
    EXPECT_EQ(parsed->MaxFiles, c.expected.MaxFiles) << nlohmann::json(c.settings).dump();
    EXPECT_EQ(parsed->Compress, c.expected.Compress) << nlohmann::json(c.settings).dump();
  }
}

}  // namespace
}  // namespace belmoric::logging
