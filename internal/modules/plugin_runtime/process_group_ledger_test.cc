#include "internal/modules/plugin_runtime/process_group_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/modules/plugin_runtime/testing/process_starts.h"
#include "internal/process/child_exit.h"
#include "internal/process/piped_child.h"
#include "internal/process/process_stat.h"
#include "internal/process/spawn.h"
#include "internal/process/testing/standing_group.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr process::GroupEndTimes kTimes{.grace = 2s, .kill_wait = 5s};

std::vector<process::ProcessStat> LiveMembers(pid_t pgid) {
  std::vector<process::ProcessStat> members;
  for (const process::ProcessStat& stat : process::ListProcesses()) {
    if (stat.pgid == pgid && !stat.ended()) members.push_back(stat);
  }
  return members;
}

// What an earlier agent left running: a plugin in a group of its own that ignores SIGTERM, with
// two helpers that inherited that.
class LeftPlugin {
 public:
  LeftPlugin()
      : group_("trap '' TERM; sleep 600 & sleep 600 & echo ready; wait"),
        entry_{.pgid = group_.pid(),
               .start_time = group_.stat().start_time,
               .sid = group_.stat().sid,
               .plugin_id = "left.1"} {}

  const LedgerEntry& entry() const { return entry_; }

 private:
  process::testing::StandingGroup group_;
  LedgerEntry entry_;
};

class ProcessGroupLedgerTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("data/plugin-process-groups"); }
  std::string Boot() const { return process::BootId().value_or("no boot id"); }

  // Opens the ledger on a task while the test moves the clock past the grace of processes that
  // ignore SIGTERM.
  void OpenPastTheGrace(ProcessGroupLedger& ledger) {
    std::thread opening([&] { ledger.open(Path(), kTimes); });
    EXPECT_TRUE(clock_.WaitForDeadline(clock_.Now() + kTimes.grace));
    clock_.Advance(kTimes.grace);
    opening.join();
  }

  LedgerContents Written() const {
    auto contents = parseLedger(dir_.Read("data/plugin-process-groups"));
    EXPECT_TRUE(contents) << contents.error().Message();
    return contents.value_or(LedgerContents{});
  }

  base::testing::SimulatedClock clock_;
  base::testing::ScopedMonotonic scoped_{clock_};
  base::testing::TempDir dir_;
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::Logger logger_{records_};
};

TEST_F(ProcessGroupLedgerTest, TheFileReadsBackAsWrittenAndADamagedOneIsRefused) {
  const LedgerContents contents{
      .boot_id = "5d1f0a3e-0000-4000-8000-000000000001",
      .entries = {{4242, 987654, 100, "database.a1b2c3d4"}, {77, 5, 100, "auditor.00000000"}}};
  auto read = parseLedger(formatLedger(contents));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->boot_id, contents.boot_id);
  EXPECT_EQ(read->entries, contents.entries);
  for (const std::string damaged :
       {"", "belmoric-plugin-process-groups 2\nboot x\n",
        "belmoric-plugin-process-groups 1\nboot x\n4242 987654 100\n",
        "belmoric-plugin-process-groups 1\nboot x\n1 987654 100 init.x\n",
        "belmoric-plugin-process-groups 1\nboot x\n-5 987654 100 p.x\n"}) {
    EXPECT_FALSE(parseLedger(damaged)) << damaged;
  }
}

TEST_F(ProcessGroupLedgerTest, APluginAnEarlierAgentLeftIsEndedWithItsHelpersAndNothingElse) {
  LeftPlugin left;
  const LedgerEntry& entry = left.entry();
  ASSERT_THAT(LiveMembers(entry.pgid), SizeIs(3));
  auto self = process::ReadProcessStat(::getpid());
  ASSERT_TRUE(self);
  // This process holds that pid now, with another start time: its group is not the one listed.
  const LedgerEntry passed_on{::getpid(), self->start_time + 1, self->sid, "gone.1"};
  dir_.Write("data/plugin-process-groups",
             formatLedger({.boot_id = Boot(), .entries = {passed_on, entry}}));

  ProcessGroupLedger ledger(logger_);
  OpenPastTheGrace(ledger);

  EXPECT_THAT(LiveMembers(entry.pgid), IsEmpty());
  ASSERT_THAT(records_->RecordsOf("plugin of an earlier agent run found running"), SizeIs(1));
  EXPECT_EQ(
      logging::testing::AttrText(
          records_->RecordsOf("plugin of an earlier agent run found running")[0], "plugin_id"),
      "left.1");
  const LedgerContents written = Written();
  EXPECT_EQ(written.boot_id, Boot());
  EXPECT_THAT(written.entries, IsEmpty());
}

bool Ended(pid_t pid) {
  auto stat = process::ReadProcessStat(pid);
  return !stat || stat->ended();
}

// A sleep of ours in a group of its own, started with `environment` (through `prefix`, a command
// that runs it).
pid_t Sleeper(const std::vector<std::string>& environment,
              const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  for (const char* word : {"/bin/sleep", "600"})
    argv.emplace_back(word);
  auto pid = process::Spawn({.path = argv[0], .argv = argv, .environment = environment});
  EXPECT_TRUE(pid) << pid.error().Message();
  return pid.value_or(-1);
}

// A helper that left the group of a plugin an earlier agent left running carries the mark that
// agent gave the plugin, and ends with the group. A process of another user that carries the mark
// all the same, one that started before the plugin, and one with another plugin's mark or none
// are left alone: a mark is only text in an environment, which whoever starts a process chooses.
TEST_F(ProcessGroupLedgerTest, AHelperThatLeftThePluginsGroupEndsByThePluginsMark) {
  // A mark of this process's own: a copy of the test running beside it must not find its helpers.
  const std::string instance = "left." + std::to_string(::getpid());
  const std::vector<std::string> marked = {"BELMORIC_PLUGIN_INSTANCE=" + instance};
  const pid_t early = Sleeper(marked);
  testing::NextStartTick();
  LeftPlugin left;
  LedgerEntry entry = left.entry();
  entry.plugin_id = instance;
  testing::NextStartTick();
  const pid_t helper = Sleeper(marked);
  const pid_t other = Sleeper({"BELMORIC_PLUGIN_INSTANCE=other.1"});
  const pid_t unmarked = Sleeper({});
  // Only root can start a process of another user; elsewhere that case is not tried.
  const bool root = ::geteuid() == 0;
  const pid_t foreign = root ? Sleeper(marked, {"/usr/bin/setpriv", "--reuid=65534",
                                                "--regid=65534", "--clear-groups"})
                             : -1;
  // setpriv takes the other user's identity only once it runs: until then the process is ours.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (foreign > 0 && process::ReadRealUser(foreign).value_or(0) != 65534 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  if (foreign > 0) {
    EXPECT_EQ(process::ReadRealUser(foreign).value_or(0), 65534u);
  }
  dir_.Write("data/plugin-process-groups", formatLedger({.boot_id = Boot(), .entries = {entry}}));

  ProcessGroupLedger ledger(logger_);
  OpenPastTheGrace(ledger);

  EXPECT_THAT(LiveMembers(entry.pgid), IsEmpty());
  EXPECT_TRUE(Ended(helper)) << "the helper outlived the plugin's group";
  for (const pid_t kept : {early, other, unmarked, foreign}) {
    if (kept < 0) continue;
    EXPECT_FALSE(Ended(kept)) << kept;
  }
  const auto found = records_->RecordsOf("plugin of an earlier agent run found running");
  ASSERT_THAT(found, SizeIs(1));
  EXPECT_EQ(logging::testing::AttrText(found[0], "processes"), "4");
  EXPECT_EQ(logging::testing::AttrText(found[0], "left_group"), "1");
  for (const pid_t pid : {early, helper, other, unmarked, foreign}) {
    if (pid < 0) continue;
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(process::WaitForExit(pid));
  }
}

TEST_F(ProcessGroupLedgerTest, ALedgerOfAnotherBootListsNothingThatRuns) {
  LeftPlugin left;
  dir_.Write("data/plugin-process-groups",
             formatLedger({.boot_id = "another boot", .entries = {left.entry()}}));
  ProcessGroupLedger ledger(logger_);
  ledger.open(Path(), kTimes);
  EXPECT_THAT(LiveMembers(left.entry().pgid), SizeIs(3));
  EXPECT_THAT(Written().entries, IsEmpty());
}

// Whoever else can write the file could name any group there: such a ledger ends nothing, it is
// kept aside under a name of its own for whoever looks into it, and the agent's own list takes
// its place.
TEST_F(ProcessGroupLedgerTest, ALedgerOthersCanWriteEndsNothing) {
  LeftPlugin left;
  const std::string planted = formatLedger({.boot_id = Boot(), .entries = {left.entry()}});
  dir_.Write("data/plugin-process-groups", planted, 0622);
  ProcessGroupLedger ledger(logger_);
  ledger.open(Path(), kTimes);
  EXPECT_THAT(LiveMembers(left.entry().pgid), SizeIs(3));
  EXPECT_THAT(records_->RecordsOf("plugin of an earlier agent run found running"), IsEmpty());
  const auto ignored = records_->RecordsOf("plugin process group ledger ignored");
  ASSERT_THAT(ignored, SizeIs(1));
  EXPECT_EQ(ignored[0].level, logging::kLevelWarn);
  EXPECT_EQ(logging::testing::AttrText(ignored[0], "reason"),
            "the ledger is not the agent's own: " + Path() +
                " can be written by users other than its owner (mode 0622)");
  EXPECT_EQ(dir_.Mode("data/plugin-process-groups"), 0600u);
  EXPECT_THAT(Written().entries, IsEmpty());

  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.File("data"))) {
    const std::string name = entry.path().filename().string();
    if (name != "plugin-process-groups") aside.push_back(name);
  }
  ASSERT_THAT(aside, SizeIs(1));
  EXPECT_THAT(aside[0], ::testing::MatchesRegex(
                            R"(plugin-process-groups\.refused-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?)"));
  EXPECT_EQ(dir_.Read("data/" + aside[0]), planted);
  EXPECT_EQ(dir_.Mode("data/" + aside[0]), 0622u);
  EXPECT_EQ(logging::testing::AttrText(ignored[0], "moved_to"), dir_.File("data/" + aside[0]));
}

TEST_F(ProcessGroupLedgerTest, AGroupIsListedFromItsStartUntilItsEnd) {
  ProcessGroupLedger ledger(logger_);
  ledger.open(Path(), kTimes);
  LeftPlugin plugin;
  ledger.recordStarted(plugin.entry().pgid, "mine.1");
  LedgerEntry recorded = plugin.entry();
  recorded.plugin_id = "mine.1";
  EXPECT_THAT(Written().entries, ElementsAre(recorded));
  ledger.recordEnded(plugin.entry().pgid);
  EXPECT_THAT(Written().entries, IsEmpty());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
