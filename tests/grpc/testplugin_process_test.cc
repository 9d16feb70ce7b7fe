// The test plugin as a process of its own: started with one end of a socketpair and a script,
// the way the plugin runtime will start plugin executables.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/fd_hand_over.h"
#include "internal/base/unique_fd.h"
#include "internal/process/child_exit.h"
#include "internal/process/spawn.h"
#include "tests/grpc/harness.h"

namespace belmoric::plugin_host::testing {
namespace {

using ::testing::SizeIs;

std::string TempPath(const std::string& name) {
  // The process id keeps test processes running at the same time apart: process 4242 gets
  // "/tmp/grpc-e2e-4242-script" when TMPDIR is unset.
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/grpc-e2e-" + std::to_string(::getpid()) + "-" + name;
}

// Runs the executable with its end of a new connection to the harness's server as standard input.
int RunPlugin(grpc::Server& server, const std::string& script, const std::string& transcript,
              const std::string& otp) {
  int fds[2];
  // Close-on-exec keeps the agent's end out of the spawned plugin, which is to get just its own
  // end, as standard input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  grpc::AddInsecureChannelFromFd(&server, base::HandOverFd(fds[0]));

  base::UniqueFd plugin_end(fds[1]);
  std::vector<std::string> environment = process::CurrentEnvironment();
  environment.push_back("BELMORIC_AGENT_OTP=" + otp);
  auto pid = process::Spawn(
      {.path = TESTPLUGIN_PATH,
       .argv = {TESTPLUGIN_PATH, "--fd", "0", "--script", script, "--transcript", transcript},
       .environment = std::move(environment),
       .stdin_fd = plugin_end.get()});
  // The child has its own copy by now. Closing this one before the wait leaves the plugin as the
  // holder of its end, so its exit closes the connection for the server.
  plugin_end.reset();
  if (!pid) return -1;
  auto status = process::WaitForExit(*pid);
  // A plugin ended by a signal also gives -1, which cannot be mistaken for an exit status, as
  // those run from 0 to 255.
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

TEST(TestPluginProcessTest, RunsAScriptOverItsSocket) {
  Harness h;
  const std::string script_path = TempPath("script");
  const std::string transcript_path = TempPath("transcript");
  {
    std::ofstream script(script_path);
    // Each line of the script leaves one transcript entry, so steps[i] below is the answer to line
    // i, counted from 0: steps[5] is "expect-message" and steps[7] "rpc-request". Adding or
    // removing a line shifts these indexes and the expected 11.
    script << "register name=scripted version=9.9\n"
              "subscribe exchange=demo.v1.events topic=echo\n"
              "receive\n"
              "sleep ms=300  # the forwarder looks for the stream\n"
              "publish exchange=demo.v1.events topic=echo payload=hi meta.k=v\n"
              "expect-message topic=echo timeout_ms=3000\n"
              "rpc-open\n"
              "rpc-request exchange=nobody.v1.home method=m\n"
              "workload state=7\n"
              "secret wrong\n"
              "ready\n";
  }
  // Subscribed before the plugin starts, so that the message it publishes cannot come too early
  // for the probe.
  BusProbe probe(h.bus(), "demo.v1.events", {"echo"});
  ASSERT_EQ(RunPlugin(h.server(), script_path, transcript_path, std::string(Harness::kOTP)), 0);

  std::vector<nlohmann::json> steps;
  std::ifstream transcript(transcript_path);
  for (std::string line; std::getline(transcript, line);)
    steps.push_back(nlohmann::json::parse(line));
  // Removed before the checks, so that a failing one leaves no files behind.
  std::remove(script_path.c_str());
  std::remove(transcript_path.c_str());
  ASSERT_THAT(steps, SizeIs(11));

  EXPECT_EQ(steps[0]["code"], 0);
  EXPECT_EQ(steps[0]["assigned_id"], Harness::kPluginID);
  EXPECT_EQ(steps[0]["secret_length"], 64);
  EXPECT_EQ(steps[5]["code"], 0);
  EXPECT_EQ(steps[5]["source"], Harness::kPluginID);
  EXPECT_EQ(steps[5]["payload"], "hi");
  EXPECT_EQ(steps[7]["response"]["metadata"]["__rpc_error_source"], "internal");
  // Refused steps do not end the script: the run exits with 0 although this step and the last one
  // fail, and their errors are found in the transcript.
  EXPECT_EQ(steps[8]["code"], static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
  EXPECT_EQ(steps[8]["message"], "workload state must be IDLE or BUSY, got 7");
  // "ready" is refused because the "secret wrong" step before it replaced the secret that
  // registration had given the plugin.
  EXPECT_EQ(steps[10]["code"], static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
  EXPECT_EQ(steps[10]["message"], "invalid instance secret");

  auto published = probe.Next();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->envelope.source(), Harness::kPluginID);
}

}  // namespace
}  // namespace belmoric::plugin_host::testing
