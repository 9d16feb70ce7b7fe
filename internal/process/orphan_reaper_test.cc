#include "internal/process/orphan_reaper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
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

// The reaper's task is waiting to be woken: its thread is in poll(), not in a pass.
bool ReaperWaits() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "orphan-reaper") continue;
    long call = -1;
    std::ifstream(task.path() / "syscall") >> call;
#ifdef SYS_poll
    if (call == SYS_poll) return true;
#endif
    return call == SYS_ppoll;
  }
  return false;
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

// A signal mask survives exec: a process started with SIGCHLD blocked, whose threads all inherit
// that, still has its orphans reaped. Run where the test's is the only thread (a child of the
// test), as other threads that take the signal would hide the fault.
TEST(OrphanReaperTest, OrphansAreReapedWhenEveryThreadBlocksSigchld) {
  base::testing::TempDir dir;
  EXPECT_EXIT(
      {
        sigset_t sigchld;
        sigemptyset(&sigchld);
        sigaddset(&sigchld, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &sigchld, nullptr);
        auto reaper = OrphanReaper::Start();
        if (!reaper) ::_exit(2);
        const pid_t orphan = Orphan(dir);
        // Its exit must be what wakes the reaper, not the pass that making it brought about.
        if (orphan <= 0 || !Eventually(ReaperWaits) || ::kill(orphan, SIGKILL) != 0) ::_exit(3);
        ::_exit(Eventually([&] { return Gone(orphan); }) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A spawn holds nothing while its child starts: another spawn, the reap of another child, a look
// at the children and a reaper's pass go on meanwhile. The reaper leaves alone the child of the
// spawn under way, which may have ended before it was recorded, so its owner still reaps it.
TEST(OwnChildrenTest, ASpawnUnderWayStallsNothingAndLosesNoExit) {
  auto reaper = OrphanReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().Message();
  std::promise<void> child_ended;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<base::Result<pid_t>> spawning = std::async(std::launch::async, [&] {
    return SpawnOwnChild([&]() -> base::Result<pid_t> {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(5);
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      child_ended.set_value();
      released.wait();
      return pid;
    });
  });
  child_ended.get_future().wait();

  std::future<int> others = std::async(std::launch::async, [] {
    auto own = Spawn({.path = "/bin/sh", .argv = {"sh", "-c", "exit 7"}});
    if (!own) return -1;
    auto status = WaitForExit(*own);
    (void)OwnChildren();
    return ReapEndedOrphans() == 0 && status ? ShellExitCode(*status) : -1;
  });
  const bool went_on = others.wait_for(kLimit) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(went_on) << "the spawn under way stalled the others";
  EXPECT_EQ(others.get(), 7);

  auto spawned = spawning.get();
  ASSERT_TRUE(spawned) << spawned.error().Message();
  auto status = WaitForExit(*spawned);
  ASSERT_TRUE(status) << "a reaper took the exit of the child being spawned";
  EXPECT_EQ(ShellExitCode(*status), 5);
}

}  // namespace
}  // namespace belmoric::process
