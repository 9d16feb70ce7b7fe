/*
 * Drives the command line end to end through a local Execute that replaces the serve action with a
 * recorder and captures both output streams. The tests check which configuration path reaches the
 * service, how its exit status comes back, and how errors are printed with a usage text. The
 * settings commands are the real ones and work on files in a temporary directory.
 */
#include "cmd/agent/commands/command_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/testing/temp_dir.h"

namespace belmoric::cmd::agent::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  bool ok;
  // Stays -1 after a failure, so a failed run cannot be taken for exit status 0.
  int status = -1;  // the exit status of a run that succeeded
  std::string out;
  std::string err;
  std::vector<std::pair<std::string, std::string>> serve_calls;  // path, version
};

// The call inside is qualified with commands:: to reach the function under test rather than this
// helper. `serve_result` is what the replaced service returns, and each call to it is recorded
// with its path and version.
Outcome Execute(const std::vector<std::string>& args,
                base::Result<int> serve_result = base::Result<int>(0)) {
  Outcome outcome;
  std::ostringstream out, err;
  auto serve = [&](const std::string& path, const std::string& version) {
    outcome.serve_calls.emplace_back(path, version);
    return serve_result;
  };
  const base::Result<int> result = commands::Execute("9.8.7.6", args, serve, out, err);
  outcome.ok = result.has_value();
  if (result) outcome.status = *result;
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

TEST(CommandTreeTest, RootAndServeStartTheAgentWithTheSamePath) {
  using Calls = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{"serve"}, ""},
           {{"-c", "/etc/x.conf"}, "/etc/x.conf"},
           {{"--config", "/etc/x.conf"}, "/etc/x.conf"},
           {{"--config=/etc/x.conf"}, "/etc/x.conf"},
           {{"serve", "-c", "/etc/x.conf"}, "/etc/x.conf"},
           {{"serve", "ignored", "words", "-c", "/etc/x.conf"}, "/etc/x.conf"},
       }) {
    Outcome got = Execute(c.args);
    EXPECT_TRUE(got.ok) << got.err;
    // Comparing the whole list also proves that the service was started exactly once.
    EXPECT_EQ(got.serve_calls, (Calls{{c.path, "9.8.7.6"}})) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.out + got.err, "");
  }
}

// The service's end decides whether its service manager brings it back: the status of a completed
// run is the process's.
TEST(CommandTreeTest, TheExitStatusOfACompletedServeIsTheCommandsOwn) {
  // The 3 shows that a nonzero status is returned as a success, not turned into an error.
  for (const int status : {0, 3}) {
    SCOPED_TRACE(status);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"serve"}}) {
      const Outcome got = Execute(args, status);
      EXPECT_TRUE(got.ok);
      EXPECT_EQ(got.status, status);
    }
  }
  // `version` does not call the serve action, so the 3 prepared for it has no effect.
  EXPECT_EQ(Execute({"version"}, 3).status, 0);
}

TEST(CommandTreeTest, AStartUpErrorIsPrintedWithTheUsage) {
  Outcome got = Execute({"serve"}, base::Fail(base::Error("failed to load configuration")));
  EXPECT_FALSE(got.ok);
  EXPECT_THAT(got.err, StartsWith("Error: failed to load configuration\n"
                                  "Usage: belmoric-agent serve [OPTIONS]\n"));
  // The option list follows the usage line, so the flag's help text appears below the error as
  // well.
  EXPECT_THAT(got.err, HasSubstr("Path to configuration file"));
  EXPECT_EQ(got.out, "");
}

TEST(CommandTreeTest, VersionReadsNoSettings) {
  Outcome got = Execute({"version", "extra", "words"});
  EXPECT_TRUE(got.ok);
  // The compiler's version literal is joined in at build time, and "amd64" is the name that
  // version.cc gives x86-64.
  EXPECT_EQ(got.out, "Belmoric Agent 9.8.7.6\nBuilt with gcc " __VERSION__ " linux/amd64\n");
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(got.serve_calls.empty());
}

TEST(CommandTreeTest, WrongWordsAreRejectedBeforeAnythingRuns) {
  base::testing::TempDir dir;
  // Names a file that is never created; the check at the end shows that no rejected command
  // created it or anything beside it.
  const std::string missing = dir.File("missing.conf");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first four messages come from CheckArgCount after a successful parse, the last three from
  // CLI11 itself.
  for (const Case& c : std::vector<Case>{
           {{"config", "get", "-c", missing}, "requires exactly 1 argument, got 0"},
           {{"config", "set", "-c", missing, "key"}, "requires exactly 2 arguments, got 1"},
           {{"config", "update", "-c", missing}, "requires at least 1 argument, got 0"},
           {{"config", "delete", "-c", missing, "a", "b"}, "requires exactly 1 argument, got 2"},
           {{"frobnicate"}, "The following argument was not expected: frobnicate"},
           {{"--bogus"}, "The following argument was not expected: --bogus"},
           {{"config", "get", "k", "--bogus"}, "The following argument was not expected: --bogus"},
       }) {
    Outcome got = Execute(c.args);
    EXPECT_FALSE(got.ok);
    // Matching error and usage as one prefix also fixes their order and the single line break
    // between them.
    EXPECT_THAT(got.err, StartsWith("Error: " + c.error + "\nUsage: belmoric-agent"))
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(got.serve_calls.empty());
  }
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(CommandTreeTest, TheConfigFlagCountsWhereverItStands) {
  base::testing::TempDir dir;
  const std::string path = dir.Write("belmoric.conf", "agent.plugin_dir = /from/flag\n");
  // In the first case `config` reads its own flag. In the other two the flag follows `get`, which
  // does not know it and lets it fall through to `config`.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"config", "-c", path, "get", "agent.plugin_dir"},
           {"config", "get", "agent.plugin_dir", "-c", path},
           {"config", "get", "--config", path, "agent.plugin_dir"},
       }) {
    Outcome got = Execute(args);
    EXPECT_TRUE(got.ok) << got.err;
    EXPECT_EQ(got.out, "agent.plugin_dir=/from/flag\n") << ::testing::PrintToString(args);
  }
}

TEST(CommandTreeTest, ConfigAloneShowsItsHelp) {
  // The extra word is accepted and ignored, so both runs must print the same help and succeed.
  for (const auto& args : std::vector<std::vector<std::string>>{{"config"}, {"config", "what"}}) {
    Outcome got = Execute(args);
    EXPECT_TRUE(got.ok);
    EXPECT_THAT(got.out, StartsWith("Manage Belmoric Agent configuration settings.\n\n"
                                    "Usage: belmoric-agent config [OPTIONS] [SUBCOMMAND]\n"));
    EXPECT_THAT(got.out, HasSubstr("  get                         Get configuration value\n"));
    EXPECT_EQ(got.err, "");
  }
}

}  // namespace
}  // namespace belmoric::cmd::agent::commands
