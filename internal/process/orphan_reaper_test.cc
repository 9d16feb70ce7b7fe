#include "internal/process/orphan_reaper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/base/testing/temp_dir.h"
#include "internal/process/child_exit.h"
#include "internal/process/own_children.h"
#include "internal/process/process_stat.h"
#include "internal/process/spawn.h"

namespace belmoric::process {
namespace {

using namespace std::chrono_literals;

// Generous for a sanitized build on a loaded machine: a passing test never waits it out.
constexpr auto kLimit = 30s;

// Looks again every 10 ms until `done` holds or `limit` has passed; whether it held.
template <class Done>
bool Eventually(Done&& done, std::chrono::milliseconds limit = kLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool Gone(pid_t pid) {
  return !ReadProcessStat(pid);
}

// Waits until the own child `pid` has ended, without reaping it.
void AwaitEnd(pid_t pid) {
  auto pidfd = OpenPidfd(pid);
  ASSERT_TRUE(pidfd) << pidfd.error().Message();
  pollfd ended{pidfd->get(), POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
}

// A shell of ours that leaves `sleep` behind and exits: the sleep's parent has ended.
pid_t Orphan(const base::testing::TempDir& dir) {
  const std::string file = dir.File("orphan");
  auto shell = Spawn({.path = "/bin/sh",
                      .argv = {"sh", "-c", "sleep 600 & echo $! > " + file},
                      .environment = CurrentEnvironment()});
  if (!shell) return -1;
  if (auto status = WaitForExit(*shell); !status || *status != 0) return -1;
  long pid = -1;
  std::ifstream(file) >> pid;
  return static_cast<pid_t>(pid);
}

TEST(OrphanReaperTest, AnOrphanComesToTheReaperAndIsReapedWhenItEnds) {
  base::testing::TempDir dir;
  auto reaper = OrphanReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().Message();
  EXPECT_TRUE(AdoptsOrphans());
  EXPECT_FALSE(OrphanReaper::Start()) << "one reaper at a time";

  const pid_t orphan = Orphan(dir);
  ASSERT_GT(orphan, 0);
  auto stat = ReadProcessStat(orphan);
  ASSERT_TRUE(stat) << stat.error().Message();
  EXPECT_EQ(stat->ppid, ::getpid()) << "re-parented to its subreaper";

  ASSERT_EQ(::kill(orphan, SIGTERM), 0);
  // A zombie of ours that nobody took would keep its /proc entry.
  EXPECT_TRUE(Eventually([&] { return Gone(orphan); })) << "orphan " << orphan << " not reaped";

  reaper->reset();
  EXPECT_FALSE(AdoptsOrphans());
}

TEST(OrphanReaperTest, AChildOfItsOwnIsLeftToItsOwner) {
  base::testing::TempDir dir;
  auto reaper = OrphanReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().Message();
  auto own = Spawn({.path = "/bin/sh", .argv = {"sh", "-c", "exit 7"}});
  ASSERT_TRUE(own) << own.error().Message();
  AwaitEnd(*own);
  // An orphan that ends meanwhile makes the reaper look at every ended child, this one included.
  const pid_t orphan = Orphan(dir);
  ASSERT_GT(orphan, 0);
  ASSERT_EQ(::kill(orphan, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return Gone(orphan); }));
  EXPECT_EQ(ReapEndedOrphans(), 0);

  auto status = WaitForExit(*own);
  ASSERT_TRUE(status) << "the reaper took the exit of a child it did not own";
  EXPECT_EQ(ShellExitCode(*status), 7);
}

}  // namespace
}  // namespace belmoric::process
