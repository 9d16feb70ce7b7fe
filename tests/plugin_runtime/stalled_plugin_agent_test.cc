// A plugin that stops reading its standard input, in the real program: it pings the agent until
// the answers fill the pipe nobody reads, so that the agent's session writer waits on the full
// pipe with its 10 s write time-out armed. The agent's stops must not wait behind that write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/base/unique_fd.h"
#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kForceClose = "[DEBUG] force closing yamux session to unblock plugin";
constexpr const char* kNextStep = "[DEBUG] stopping grpc server to signal graceful shutdown";
// Logged when the session had already ended by itself (its write time-out) when the stop closed
// it: then the stop did not meet the stalled write at all.
constexpr const char* kSessionEndedFirst = "plugin connection cleanup incomplete";

// Registers, says it is ready, stops reading and fills its input with the answers to its pings;
// then hangs on, as a plugin stuck elsewhere would, until it is killed.
std::string StalledPlugin(const std::string& name) {
  return RegisterAndReady(name) + "stop-reading\nflood-pings\nstderr-json msg=stalled\n";
}

long Milliseconds(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// What /proc names the file behind descriptor `fd` of process `pid` ("pipe:[inode]" for a pipe).
std::string FileName(pid_t pid, const std::string& fd) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, error);
  return error ? "" : target.string();
}

bool HoldsFile(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (FileName(pid, entry.path().filename().string()) == name) return true;
  }
  return false;
}

// Checks, from outside both processes, that the stalled plugin's input is the pipe the agent
// writes to and that it is full: within a page of its capacity, so that the agent's next answer
// no longer goes in and its writer waits.
void ExpectInputFull(const PluginAgent& agent, const AgentProcess& run, const std::string& name) {
  std::optional<nlohmann::json> flood;
  for (const auto& step : JsonLines(agent.VersionDir(name) + "/testplugin.transcript")) {
    if (step["op"] == "flood-pings") flood = step;
  }
  ASSERT_TRUE(flood) << run.Err();
  ASSERT_EQ((*flood)["code"], 0) << flood->dump();
  const pid_t plugin = (*flood)["pid"].get<pid_t>();
  const std::string fd = std::to_string((*flood)["input_fd"].get<int>());
  const std::string pipe = FileName(plugin, fd);
  ASSERT_TRUE(pipe.starts_with("pipe:")) << pipe;
  ASSERT_TRUE(HoldsFile(run.pid(), pipe)) << "the agent holds the other end of " << pipe;

  // A reader of our own on the same pipe, which only looks.
  const base::UniqueFd input(::open(("/proc/" + std::to_string(plugin) + "/fd/" + fd).c_str(),
                                    O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(input.valid());
  int queued = 0;
  ASSERT_EQ(::ioctl(input.get(), FIONREAD, &queued), 0);
  const int capacity = ::fcntl(input.get(), F_GETPIPE_SZ);
  std::cout << "  input of " << name << ": " << queued << " of " << capacity << " bytes queued"
            << std::endl;
  EXPECT_GT(queued, capacity - PIPE_BUF);
}

TEST(StalledPluginAgentTest, TheShutdownDoesNotWaitBehindAWriteToAPluginThatStoppedReading) {
  PluginAgent agent;
  agent.InstallTestPlugin("stall", StalledPlugin("stall"));
  agent.Configure({"stall"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.WaitForErr("[INFO] stalled component=stall", kStartUp)) << run.Err();
  ASSERT_NO_FATAL_FAILURE(ExpectInputFull(agent, run, "stall"));

  const auto signalled = Clock::now();
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitForErr(kForceClose, kShutdown)) << run.Err();
  const auto closing = Clock::now();
  ASSERT_TRUE(run.WaitForErr(kNextStep, kShutdown)) << run.Err();
  const auto closed = Clock::now();
  const auto code = run.WaitForExit(kShutdown);
  const auto ended = Clock::now();
  std::cout << "  force close " << Milliseconds(closed - closing) << " ms; whole stop "
            << Milliseconds(ended - signalled) << " ms" << std::endl;
  EXPECT_EQ(code, 0) << run.Err();

  const std::string& log = run.Err();
  EXPECT_EQ(FindRecord(log, {kSessionEndedFirst}), std::string::npos) << log;
  // Bounded by the plugin stop's own deadline: the plugin hangs on until it is killed.
  EXPECT_NE(FindRecord(log, {"[WARN] plugin stop deadline exceeded; termination initiated",
                             "plugin_id=stall."}),
            std::string::npos)
      << log;
  EXPECT_LT(closed - closing, 3s) << "the force close waited for the write to the full pipe";
  // The 10 s graceful deadline, the kill and the release; not another write time-out on top.
  EXPECT_LT(ended - signalled, 16s);
}

TEST(StalledPluginAgentTest, TheSuspendStopEndsWithinSecondsWithAPluginThatStoppedReading) {
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  agent.InstallTestPlugin("stall", StalledPlugin("stall"));
  agent.InstallTestPlugin("driver",
                          RegisterAndReady("driver") + "rpc-open\nawait-file path=" + go +
                              "\nrpc-request exchange=plugin.v1.control method=stop_all_ordered "
                              "payload={\"only\":[\"stall\"]} meta.suspend=true timeout_ms=60000\n"
                              "stderr-json msg=suspended\n");
  agent.Configure({"stall", "driver"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("driver"), kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr("[INFO] stalled component=stall", kStartUp)) << run.Err();
  ASSERT_NO_FATAL_FAILURE(ExpectInputFull(agent, run, "stall"));

  const auto asked = Clock::now();
  agent.dir().Write("go", "");
  ASSERT_TRUE(run.WaitForErr("[INFO] suspended component=driver", kShutdown)) << run.Err();
  const auto answered = Clock::now();
  ASSERT_TRUE(run.WaitForErr("[INFO] parallel shutdown complete", kShutdown)) << run.Err();
  const std::string& log = run.Err();
  const std::size_t complete = FindRecord(log, {"[INFO] parallel shutdown complete"});
  const std::string record = log.substr(complete, log.find('\n', complete) - complete);
  const std::size_t total = record.find("total_ms=");
  ASSERT_NE(total, std::string::npos) << record;
  const auto took = std::chrono::milliseconds(std::stol(record.substr(total + 9)));
  std::cout << "  suspend stop " << took.count() << " ms; answered after "
            << Milliseconds(answered - asked) << " ms" << std::endl;

  std::optional<nlohmann::json> reply;
  for (const auto& step : JsonLines(agent.VersionDir("driver") + "/testplugin.transcript")) {
    if (step["op"] == "rpc-request") reply = step;
  }
  ASSERT_TRUE(reply) << log;
  EXPECT_EQ((*reply)["response"]["payload"], "stopped") << reply->dump();
  EXPECT_NE(FindRecord(log, {"[INFO] suspend-triggered shutdown, using parallel fast shutdown"}),
            std::string::npos)
      << log;
  EXPECT_EQ(FindRecord(log, {kSessionEndedFirst}), std::string::npos) << log;
  // 2 s for the graceful exits, then the kill and the release, each bounded by 1 s.
  EXPECT_LT(took, 6s) << "the suspend stop waited for the write to the full pipe";
  StopsCleanlyOnSigterm(run);
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
