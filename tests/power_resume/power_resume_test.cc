#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/base/testing/temp_dir.h"
#include "tests/agent_process/agent_process.h"

namespace belmoric::tests::power_resume {
namespace {

using namespace std::chrono_literals;

constexpr char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The child's environment takes these from ours while the object lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// The host sleeps for ten minutes: only the wall clock jumps, the monotonic clock does not. With
// no plugin installed every plugin counts as stopped, so the detector's first tick after the leap
// (every 2 s here, 60 s by default) restores them through the resume path and then waits for the
// api gateway, which never comes; the stop must not wait for it.
TEST(PowerResumeTest, AWallClockLeapRecoversThePluginsAndStopEndsTheGatewayWait) {
  ASSERT_TRUE(std::filesystem::exists(kFakeTimeLibrary))
      << "libfaketime is missing: run scripts/install-deps.sh";
  base::testing::TempDir dir;
  dir.Write("etc/belmoric.conf", "agent.plugin_dir = " + dir.File("plugins") +
                                     "\ndatabase.db_file_path = " + dir.File("data/db") +
                                     "\nagent.log_file_path = " + dir.File("log/agent.log") +
                                     "\npower_events.resume.check_interval_seconds = 2\n");
  dir.Write("etc/belmoric-settings.conf",
            "[logging]\nlevel = \"debug\"\n[[logging.outputs]]\ntype = \"stderr\"\n");
  dir.Write("faketime", "+0\n");

  ScopedEnv preload("LD_PRELOAD", kFakeTimeLibrary);
  ScopedEnv timestamp_file("FAKETIME_TIMESTAMP_FILE", dir.File("faketime"));
  ScopedEnv monotonic("FAKETIME_DONT_FAKE_MONOTONIC", "1");
  ScopedEnv no_cache("FAKETIME_NO_CACHE", "1");
  ScopedEnv asan("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
  AgentProcess agent({"serve", "-c", dir.File("etc/belmoric.conf")}, dir.path());
  ASSERT_TRUE(agent.WaitForErr("resume backup detector started", 30s)) << agent.Err();
  ASSERT_TRUE(agent.WaitUntilCaught({SIGTERM}, 30s)) << agent.Err();

  dir.Write("faketime", "+600\n");
  ASSERT_TRUE(agent.WaitForErr("recovering plugins after missed resume event", 90s)) << agent.Err();
  ASSERT_TRUE(agent.WaitForErr("publishing autostart event", 10s)) << agent.Err();
  ASSERT_TRUE(agent.WaitForErr("waiting for api-gateway to be ready", 10s)) << agent.Err();

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitForExit(10s), 0) << agent.Err();
  EXPECT_EQ(agent.Err().find("power event notification skipped"), std::string::npos);
}

}  // namespace
}  // namespace belmoric::tests::power_resume
