#include "internal/agent/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/agent/command_runner.h"
#include "internal/agent/test_support.h"
#include "internal/base/go_quote.h"
#include "internal/base/testing/temp_dir.h"

namespace belmoric::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::LogCapture;

// Stand-ins for the host's tools in a directory of their own, which is the whole search path of
// the code under test. Each one writes its arguments, $0 first, one per line, to
// calls/<name>.args and then runs the rest of its script.
class FakeTools {
 public:
  // Tools and records get separate directories under one temporary root. A test may name the tools
  // directory to put awkward characters into every tool's path; the records directory keeps its
  // plain name, because its path is pasted into the scripts between single quotes.
  explicit FakeTools(const std::string& tools_dir_name = "tools")
      : tools_(fs::path(root_.path()) / tools_dir_name), calls_(fs::path(root_.path()) / "calls") {
    fs::create_directories(tools_);
    fs::create_directories(calls_);
  }

  // The record is written before `script` runs, so a tool that then fails or hangs still counts as
  // having run. $0 is the path the tool was started by, which shows which file was picked. A
  // second call of the same tool replaces the record of the first.
  void Add(const std::string& name, const std::string& script = "", bool executable = true) {
    const fs::path path = tools_ / name;
    std::ofstream file(path);
    file << "#!/bin/sh\n"
         << "for arg in \"$0\" \"$@\"; do printf '%s\\n' \"$arg\"; done > '" << Call(name + ".args")
         << "'\n"
         << script << "\n";
    file.close();
    // Without the execute bit the file still exists, which tells a lookup that checks only the
    // name from one that checks that the tool can run.
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }

  // `sh` runs the line it was given; `at` keeps its job and runs it as the scheduler later would.
  void AddShell() { Add("sh", "exec /bin/sh \"$@\""); }
  void AddAt(const std::string& extra = "") {
    Add("at",
        "cat_job() { while IFS= read -r line; do printf '%s\\n' \"$line\"; done; }\n"
        "cat_job > '" +
            Call("at.job") + "'\n" + extra + "\n/bin/sh '" + Call("at.job") + "'");
  }

  UninstallOptions Options(std::chrono::nanoseconds timeout = 10s) const {
    return {.search_path = tools_.string(), .command_timeout = timeout};
  }

  std::string Tool(const std::string& name) const { return (tools_ / name).string(); }
  std::string Dir() const { return tools_.string(); }

  // The recorded lines of one call, empty when it never ran.
  std::vector<std::string> Lines(const std::string& file) const {
    // A missing file leaves the stream failed, so the loop ends before its first line. An argument
    // holding a line break would come back as two lines.
    std::ifstream in(calls_ / file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  bool Ran(const std::string& tool) const { return fs::exists(calls_ / (tool + ".args")); }

 private:
  std::string Call(const std::string& file) const { return (calls_ / file).string(); }

  // Declared before the two paths, which are built from it: members are initialised in the order
  // of their declaration.
  base::testing::TempDir root_;
  fs::path tools_;
  fs::path calls_;
};

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "ba" into "baa" and stops. `from` must not be empty, since an
// empty text is found at every position and the loop would not end.
void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Success becomes an empty text, so that comparing with "" prints the message of an unexpected
// failure.
std::string errorOf(const base::Result<>& result) {
  return result ? "" : result.error().Message();
}

// The cases fix the order of preference: dnf before dpkg, and `systemd-run` before `at`. They also
// show that the removal is wrapped in a shell line with a restart of the agent when systemctl is
// there too.
TEST(UninstallTest, EachHostSetUpGetsItsExactCommands) {
  using Calls = std::map<std::string, std::vector<std::string>>;
  const auto systemd_run = [](const FakeTools& t, std::vector<std::string> removal) {
    std::vector<std::string> args = {t.Tool("systemd-run"),
                                     "--on-active",
                                     "1min",
                                     "--unit",
                                     "belmoric-agent-uninstall",
                                     "--description",
                                     "Schedules the one-time uninstallation of the Belmoric Agent"};
    args.insert(args.end(), removal.begin(), removal.end());
    return Calls{{"systemd-run.args", args}};
  };
  // `at` keeps the job and runs it at once, so the removal itself is seen too.
  const auto at = [](const FakeTools& t, const std::string& manager,
                     std::vector<std::string> removal_args) {
    std::vector<std::string> removal = {t.Tool(manager)};
    removal.insert(removal.end(), removal_args.begin(), removal_args.end());
    std::string job;
    // Joined by single spaces with no quoting, which matches only while the paths hold no
    // character that the shell treats specially. Such paths have a test of their own below.
    for (const std::string& word : removal)
      job += (job.empty() ? "" : " ") + word;
    // The same removal is checked at each hop: inside the line given to `sh`, as the text `at`
    // reads, and as the arguments the package manager receives.
    return Calls{
        {"sh.args",
         {t.Tool("sh"), "-c", "echo '" + job + "' | " + t.Tool("at") + " now + 1 minutes"}},
        {"at.args", {t.Tool("at"), "now", "+", "1", "minutes"}},
        {"at.job", {job}},
        {manager + ".args", removal},
    };
  };
  struct Case {
    std::string name;
    std::vector<std::string> tools;
    std::function<Calls(const FakeTools&)> calls;
  };
  const std::vector<Case> cases = {
      {"both managers and both schedulers",
       {"dnf", "dpkg", "systemd-run", "at", "sh"},
       [&](const FakeTools& t) {
         return systemd_run(t, {t.Tool("dnf"), "remove", "-y", "belmoric-agent"});
       }},
      {"dpkg with both schedulers",
       {"dpkg", "systemd-run", "at", "sh"},
       [&](const FakeTools& t) {
         return systemd_run(t, {t.Tool("dpkg"), "-r", "belmoric-agent"});
       }},
      {"dpkg, systemctl and both schedulers",
       {"dpkg", "systemctl", "systemd-run", "at", "sh"},
       [&](const FakeTools& t) {
         // `sh` and `systemctl` are words of the recorded job here, so neither may have run by the
         // time the call returns.
         return systemd_run(t, {t.Tool("sh"), "-c",
                                t.Tool("dpkg") + " -r belmoric-agent || " + t.Tool("systemctl") +
                                    " start belmoric-agent.service"});
       }},
      {"dpkg and at",
       {"dpkg", "at", "sh"},
       [&](const FakeTools& t) {
         return at(t, "dpkg", {"-r", "belmoric-agent"});
       }},
      {"dnf and at",
       {"dnf", "at", "sh"},
       [&](const FakeTools& t) {
         return at(t, "dnf", {"remove", "-y", "belmoric-agent"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    for (const std::string& name : c.tools) {
      if (name == "at") {
        tools.AddAt();
      } else if (name == "sh") {
        tools.AddShell();
      } else {
        tools.Add(name);
      }
    }

    ASSERT_EQ(errorOf(scheduleLinuxUninstall(tools.Options())), "");

    const Calls expected = c.calls(tools);
    for (const auto& [file, lines] : expected)
      EXPECT_EQ(tools.Lines(file), lines) << file;
    for (const std::string& name : c.tools) {
      // A tool that was installed but has no expected record must not have run. For dpkg with both
      // schedulers that covers dpkg, `at` and `sh`.
      if (!expected.contains(name + ".args")) {
        EXPECT_FALSE(tools.Ran(name)) << name;
      }
    }
  }
}

// The job that the transient timer starts a minute later, as it runs it: when the removal fails
// (dpkg's lock held by another package manager, a maintainer script failing), the agent, which
// exited without being restarted, is started again.
TEST(UninstallTest, AScheduledRemovalThatFailsStartsTheAgentAgain) {
  struct Case {
    std::string name;
    std::string manager;
    std::string removal_script;
    bool agent_started;
  };
  const std::vector<Case> cases = {
      {"dpkg removes the package", "dpkg", "", false},
      {"dpkg finds its lock held", "dpkg",
       "echo 'dpkg: error: dpkg frontend lock was locked by another process' >&2; exit 2", true},
      {"dnf fails", "dnf", "exit 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.Add(c.manager, c.removal_script);
    tools.Add("systemd-run");
    tools.Add("systemctl");
    tools.AddShell();

    ASSERT_EQ(errorOf(scheduleLinuxUninstall(tools.Options())), "");

    // After the program name, "--on-active", "1min", "--unit", the unit, "--description" and its
    // text: the job.
    std::vector<std::string> job = tools.Lines("systemd-run.args");
    // Seven elements come before the job, and a job of `sh`, `-c` and its line makes ten. More
    // than eight leaves at least two after the erasure, so front() and begin() + 1 below are
    // valid.
    ASSERT_GT(job.size(), 8u);
    job.erase(job.begin(), job.begin() + 7);
    EXPECT_EQ(job.front(), tools.Tool("sh"));
    const CommandOutcome ran =
        runCombinedOutput(job.front(), std::vector<std::string>(job.begin() + 1, job.end()), 30s);
    EXPECT_FALSE(ran.error) << ran.output;
    EXPECT_TRUE(tools.Ran(c.manager));
    if (c.agent_started) {
      EXPECT_EQ(
          tools.Lines("systemctl.args"),
          (std::vector<std::string>{tools.Tool("systemctl"), "start", "belmoric-agent.service"}));
    } else {
      EXPECT_FALSE(tools.Ran("systemctl"));
    }
  }
}

// dnf lacks the execute bit and `systemd-run` is a directory, so both exist by name but cannot be
// started. Each is preferred to the tool that is used in the end, so a lookup by name alone would
// have picked them.
TEST(UninstallTest, ToolsThatCannotRunAreNotFound) {
  FakeTools tools;
  tools.Add("dnf", "", /*executable=*/false);
  fs::create_directory(tools.Tool("systemd-run"));
  tools.Add("dpkg");
  tools.AddAt();
  tools.AddShell();

  ASSERT_EQ(errorOf(scheduleLinuxUninstall(tools.Options())), "");

  EXPECT_THAT(tools.Lines("sh.args"), ElementsAre(tools.Tool("sh"), "-c", ::testing::_));
  EXPECT_THAT(tools.Lines("dpkg.args"), ElementsAre(tools.Tool("dpkg"), "-r", "belmoric-agent"));
}

// Paths reach `at` through two shells; whatever they hold, the removal runs the tool found.
TEST(UninstallTest, PathsWithShellCharactersArriveAsFound) {
  // The quote, the command substitutions, the semicolon and the ampersand each mean something to a
  // shell. Wrong quoting at either level would split the path or run part of it, and dpkg's record
  // would not show the exact path. A backslash is left out because it is refused, as
  // SchedulingFailures shows.
  FakeTools tools("it's a $(dir) `with` \"quotes\"; & more");
  tools.Add("dpkg");
  tools.AddAt();
  tools.AddShell();

  ASSERT_EQ(errorOf(scheduleLinuxUninstall(tools.Options())), "");

  EXPECT_THAT(tools.Lines("at.args"), ElementsAre(tools.Tool("at"), "now", "+", "1", "minutes"));
  EXPECT_THAT(tools.Lines("dpkg.args"), ElementsAre(tools.Tool("dpkg"), "-r", "belmoric-agent"));
}

// Each case compares the whole message and lists the tools that must not have run, which shows how
// far the attempt got. {tools} and {quoted dpkg} stand for paths that are known only once the
// temporary directory exists.
TEST(UninstallTest, SchedulingFailures) {
  struct Case {
    std::string name;
    std::string tools_dir = "tools";
    std::function<void(FakeTools&)> install;
    std::string error;
    std::vector<std::string> must_not_run;
  };
  const std::vector<Case> cases = {
      {.name = "no package manager",
       .install = [](FakeTools& t) { t.Add("systemd-run"), t.AddAt(), t.AddShell(); },
       .error = "could not find 'dnf' or 'dpkg' package manager in PATH",
       .must_not_run = {"systemd-run", "at", "sh"}},
      {.name = "no scheduler",
       .install = [](FakeTools& t) { t.Add("dnf"), t.AddShell(); },
       .error = "failed to find a scheduler: neither 'systemd-run' nor 'at' are available in PATH",
       .must_not_run = {"sh", "dnf"}},
      {.name = "systemd-run refuses",
       .install =
           [](FakeTools& t) {
             t.Add("dnf");
             // The refusal goes to standard error here and to standard output in the `at` case, so
             // the message must carry both streams.
             t.Add("systemd-run",
                   "echo 'Unit belmoric-agent-uninstall.timer already exists.' >&2\n"
                   "exit 3");
           },
       .error = "failed to schedule uninstall task with systemd-run: exit status 3 - "
                "Unit belmoric-agent-uninstall.timer already exists.\n",
       .must_not_run = {}},
      {.name = "at refuses",
       .install =
           [](FakeTools& t) {
             t.Add("dpkg");
             // Exits before the stored job is started, so dpkg stays unrun. `at` is the last
             // command of the pipeline, so its status 1 becomes that of the shell.
             t.AddAt("echo 'cannot open lockfile'; exit 1");
             t.AddShell();
           },
       .error = "failed to schedule uninstall task with 'at': exit status 1 - "
                "cannot open lockfile\n",
       .must_not_run = {"dpkg"}},
      {.name = "no shell",
       .install = [](FakeTools& t) { t.Add("dpkg"), t.AddAt(); },
       .error = "failed to schedule uninstall task with 'at': exec: \"sh\": executable file not "
                "found in $PATH - ",
       .must_not_run = {"at"}},
      {.name = "systemd-run cannot start",
       .install =
           [](FakeTools& t) {
             t.Add("dnf");
             // Written without Add, so there is no #! line: the file is found and executable, but
             // the kernel refuses it. Nothing ran, so the message ends after the dash with no
             // output.
             std::ofstream(t.Tool("systemd-run")) << "not a program\n";
             fs::permissions(t.Tool("systemd-run"), fs::perms::owner_all);
           },
       .error = "failed to schedule uninstall task with systemd-run: fork/exec "
                "{tools}/systemd-run: exec format error - ",
       .must_not_run = {"dnf"}},
      {.name = "backslash in a path for at",
       .tools_dir = "back\\slash",
       .install = [](FakeTools& t) { t.Add("dpkg"), t.AddAt(), t.AddShell(); },
       .error = "failed to schedule uninstall task with 'at': path {quoted dpkg} contains a "
                "backslash",
       .must_not_run = {"sh", "at", "dpkg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools(c.tools_dir);
    c.install(tools);

    auto result = scheduleLinuxUninstall(tools.Options());

    ASSERT_FALSE(result);
    std::string error = c.error;
    replaceAll(error, "{tools}", tools.Dir());
    replaceAll(error, "{quoted dpkg}", base::GoQuote(tools.Tool("dpkg")));
    EXPECT_EQ(result.error().Message(), error);
    for (const std::string& tool : c.must_not_run)
      EXPECT_FALSE(tools.Ran(tool)) << tool;
  }
}

TEST(UninstallTest, AHungSchedulerCannotHoldUpTheShutdown) {
  FakeTools tools;
  tools.Add("dnf");
  tools.Add("systemd-run", "echo scheduling; /bin/sleep 30");
  const auto started = std::chrono::steady_clock::now();

  // Long enough for the tool to print its line before it hangs, even on a loaded machine.
  auto result = scheduleLinuxUninstall(tools.Options(2s));

  // The bound lies between the time-out of 2 seconds and the sleep of 30, so a slow machine passes
  // but waiting for the tool to end does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(errorOf(result),
            "failed to schedule uninstall task with systemd-run: command did not finish within "
            "2s - scheduling\n");
}

// Enters through ScheduleUninstall, where the other tests call scheduleLinuxUninstall directly, so
// that the announcement before the scheduling is covered.
TEST(UninstallTest, ScheduleUninstallAnnouncesTheDelay) {
  LogCapture logs;
  FakeTools tools;
  tools.Add("dnf");
  tools.Add("systemd-run");

  ASSERT_EQ(errorOf(ScheduleUninstall(tools.Options())), "");

  EXPECT_THAT(logs.Messages("agent-core:uninstall"),
              ElementsAre("scheduling agent uninstallation",
                          "successfully scheduled linux uninstall task with systemd-run"));
  auto announced = logs.Find("scheduling agent uninstallation");
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->level, logging::kLevelInfo);
  // The same minute that `systemd-run` is given as "1min".
  EXPECT_EQ(*LogCapture::Attribute(*announced, "delay")->As<std::chrono::nanoseconds>(), 60s);
}

}  // namespace
}  // namespace belmoric::agent
