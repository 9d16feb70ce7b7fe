// The idle agent sleeps. These tests watch the real program for a fixed stretch of real time
// each (20 s and 25 s): measuring that nothing wakes takes the time itself, so they are a test
// executable of their own, apart from the quick ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/testing/thread_census.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// What the start leaves in flight (log writes, the first calls of the streams) is over by then.
constexpr auto kSettle = 3s;
// A few wake-ups of timers that are there by design, such as the streams controller's check of
// ping deadlines every 10 s.
constexpr long kHandful = 5;
// One keep-alive round each way of a plugin session: the agent's timer at its ping (which it
// writes itself) and again at the answer, the answer read, and the plugin's own ping read (and
// answered by the reader).
constexpr long kKeepAliveWakeUps = 4;
// Once gRPC is in use, its timer threads (one for its I/O layer, one for its event engine, and a
// further one of the first kind while timers are due and none of them waits) each wait a second at
// a time, with no timer armed in between; no setting of the library changes that. The first woke
// two or three times a second, the second once; a pending gRPC keep-alive, or a loaded machine,
// made the first wake four times. Each is held to that on its own: they are not the agent's, and
// the library may start another.
constexpr long kLibraryTimerWakeUpsPerSecond = 4;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime has a thread of its own, named like the program, that wakes ten times
// a second from a nanosleep; the agent itself never sleeps so.
constexpr bool kSanitizerThreadSleeps = true;
#else
constexpr bool kSanitizerThreadSleeps = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory and quarantine say nothing about the program's own size.
constexpr bool kMeasuresResidentSize = false;
#else
constexpr bool kMeasuresResidentSize = true;
#endif

struct ThreadSwitches {
  std::string name;
  long voluntary = 0;
  // Blocked in nanosleep when it was read.
  bool in_nanosleep = false;
};

bool InNanosleep(const std::filesystem::path& task) {
  std::ifstream syscall(task / "syscall");
  long number = -1;
  syscall >> number;
  return number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// The voluntary context switches of each thread of `pid`, by thread id.
std::map<long, ThreadSwitches> Switches(pid_t pid) {
  std::map<long, ThreadSwitches> threads;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    ThreadSwitches counted;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) counted.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("voluntary_ctxt_switches:"))
        counted.voluntary = std::stol(line.substr(24));
    }
    counted.in_nanosleep = InNanosleep(task.path());
    threads[std::stol(task.path().filename().string())] = counted;
  }
  return threads;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The voluntary switches of the agent's threads over `window`, printed thread by thread; a thread
// that came or went within the window counts with all its switches.
struct WakeUps {
  // Threads of the agent's own code: every thread gRPC did not name.
  long own = 0;
  // The timer threads of the gRPC library, and the most of any one of them.
  long library_timers = 0;
  long busiest_library_timer = 0;
  // Every other thread the gRPC library starts and names.
  long library = 0;
  // ThreadSanitizer's own thread; not held to any bound.
  long sanitizer = 0;
};

bool IsLibraryTimer(const ThreadSwitches& thread) {
  // Thread names are cut to 15 characters: "grpc_global_timer".
  return thread.name == "grpc_global_tim" || thread.name == "timer_manager";
}

// Which count a thread's wake-ups go to.
long WakeUps::*CountOf(const ThreadSwitches& thread) {
  if (kSanitizerThreadSleeps && thread.in_nanosleep) return &WakeUps::sanitizer;
  if (IsLibraryTimer(thread)) return &WakeUps::library_timers;
  const auto& grpc = base::testing::kGrpcThreadNames;
  if (std::find(grpc.begin(), grpc.end(), thread.name) != grpc.end()) return &WakeUps::library;
  return &WakeUps::own;
}

WakeUps WakeUpsOver(pid_t pid, std::chrono::seconds window, std::chrono::seconds settle = kSettle) {
  // The measurement is of real time passing with nothing to do; there is no condition to wait for.
  std::this_thread::sleep_for(settle);
  const auto before = Switches(pid);
  std::this_thread::sleep_for(window);
  const auto after = Switches(pid);
  WakeUps total;
  for (const auto& [tid, now] : after) {
    auto then = before.find(tid);
    const long woke = now.voluntary - (then == before.end() ? 0 : then->second.voluntary);
    if (woke != 0) std::cout << "  thread " << tid << " (" << now.name << "): " << woke << "\n";
    total.*CountOf(now) += woke;
    if (IsLibraryTimer(now))
      total.busiest_library_timer = std::max(total.busiest_library_timer, woke);
  }
  for (const auto& [tid, then] : before) {
    if (!after.contains(tid)) std::cout << "  thread " << tid << " (" << then.name << ") ended\n";
  }
  std::cout << "  " << after.size() << " threads; voluntary switches in " << window.count()
            << " s: " << total.own << " in the agent's own threads, " << total.library_timers
            << " in gRPC's timer threads, " << total.library << " in gRPC's others";
  if (kSanitizerThreadSleeps) std::cout << ", " << total.sanitizer << " in the sanitizer's";
  std::cout << std::endl;
  return total;
}

void StopsCleanlyOnSigterm(AgentProcess& run) {
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(kShutdown), 0) << run.Err();
}

TEST(IdleAgentTest, WithoutPluginsTheAgentBarelyWakesAndStaysSmall) {
  PluginAgent agent;
  // The development settings with their ./var/ paths moved into the temporary directory, as the
  // development run moves them: the agent refuses directories that are not absolute.
  std::filesystem::copy_file(std::string(DEV_SETTINGS_DIR) + "/belmoric-settings.conf",
                             agent.dir().File("etc/belmoric-settings.conf"),
                             std::filesystem::copy_options::overwrite_existing);
  std::ifstream dev_main(std::string(DEV_SETTINGS_DIR) + "/belmoric.conf");
  const std::string var = agent.dir().File("var") + "/";
  std::ostringstream moved;
  for (std::string line; std::getline(dev_main, line);) {
    for (auto at = line.find("./var/"); at != std::string::npos;
         at = line.find("./var/", at + var.size())) {
      line.replace(at, 6, var);
    }
    moved << line << "\n";
  }
  agent.dir().Write("etc/belmoric.conf", moved.str());
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("no configured plugins resolved for startup", kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));

  const WakeUps woke = WakeUpsOver(run.pid(), 20s);
  const long rss = ResidentKiB(run.pid());
  std::cout << "  resident size " << rss << " KiB" << std::endl;
  EXPECT_LE(woke.own + woke.library + woke.library_timers, kHandful);
  if (kMeasuresResidentSize) {
    EXPECT_LT(rss, 30 * 1024);
  } else {
    std::cout << "  (sanitizer build: resident size not held to the limit)" << std::endl;
  }
  StopsCleanlyOnSigterm(run);
}

TEST(IdleAgentTest, TwoIdlePluginsWithOpenStreamsWakeTheAgentOnlyForKeepAlive) {
  PluginAgent agent;
  for (const std::string name : {"idle-one", "idle-two"})
    agent.InstallTestPlugin(name, RegisterAndReady(name) +
                                      "receive\nrpc-open\n"
                                      // Holds both streams open until the session ends.
                                      "expect-message topic=never timeout_ms=600000\n");
  agent.Configure({"idle-one", "idle-two"}, "agent.heartbeat_interval_seconds = 0\n");
  AgentProcess run = agent.Serve();
  for (const std::string name : {"idle-one", "idle-two"}) {
    ASSERT_TRUE(run.WaitForErr("authenticated rpcstream opened plugin_name=" + name, kStartUp))
        << run.Err();
  }
  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));

  // The yamux keep-alive of each session is due every 30 s on each side, counted from the start
  // of that side's session. Both sides of both sessions began before the second stream opened, so
  // a window that starts 5 s after it and lasts 25 s holds exactly one ping each way of each
  // session, however long a loaded machine made the start-up (up to 25 s), instead of none, one
  // or two depending on it.
  constexpr auto kWindow = 25s;
  constexpr auto kKeepAliveSettle = 30s - kWindow;
  static_assert(kKeepAliveSettle >= kSettle);
  const WakeUps woke = WakeUpsOver(run.pid(), kWindow, kKeepAliveSettle);
  // The threads that serve the plugins' calls, ours and the library's, sleep until a call comes.
  EXPECT_LE(woke.own + woke.library, kHandful + 2 * kKeepAliveWakeUps);
  EXPECT_LE(woke.busiest_library_timer, kLibraryTimerWakeUpsPerSecond * kWindow.count() + kHandful);
  StopsCleanlyOnSigterm(run);
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
