// Force-apply commands inside the real program: the plugin host stamps each plugin publication
// with the publisher's instance identity, and only the running "api-gateway" instance gets past
// the manager's publisher check.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::FindRecord;
using plugin_runtime::PluginAgent;

using plugin_runtime::kStartUp;

// Waits for `go` to exist, then publishes a well-formed command for a change nobody parked.
std::string PublishCommand(const std::string& name, const std::string& go) {
  return "register name=" + name + "\nready\nawait-file path=" + go +
         "\npublish exchange=plugin.lifecycle.v1.command topic=force-apply meta.command_id=c-" +
         name +
         R"( payload={"schema_version":1,"plugin_name":"web","deferral_id":"5f0c2a7e-3b1d-4c8e-9a6f-0d2e4b7c9a10"})"
         "\n";
}

TEST(ForceApplyAgentTest, OnlyTheRunningGatewayInstanceGetsPastThePublisherCheck) {
  PluginAgent agent;
  const std::string gateway_go = agent.VersionDir("api-gateway") + "/publish.go";
  const std::string auditor_go = agent.VersionDir("auditor") + "/publish.go";
  agent.InstallTestPlugin("api-gateway", PublishCommand("api-gateway", gateway_go));
  agent.InstallTestPlugin("auditor", PublishCommand("auditor", auditor_go));
  agent.Configure({"api-gateway", "auditor"},
                  "agent.plugin_upgrade_before_start = skip\nagent.plugin_check_interval = skip"
                  "\nagent.plugin_upgrade_after_start = skip\n");
  AgentProcess run = agent.Serve();
  // Both run, so the runtime reports the gateway's instance when the manager asks.
  ASSERT_TRUE(run.WaitForErr("autostart complete", kStartUp)) << run.Err();

  agent.dir().Write("plugins/auditor/1.0.0/publish.go", "");
  ASSERT_TRUE(run.WaitForErr("unauthenticated command source", kStartUp)) << run.Err();
  agent.dir().Write("plugins/api-gateway/1.0.0/publish.go", "");
  ASSERT_TRUE(run.WaitForErr("deferral ID is not current", kStartUp)) << run.Err();

  const std::string& log = run.Err();
  EXPECT_NE(FindRecord(log, {"[WARN] plugin force-apply command rejected",
                             "reason=\"the command failed authentication, identity fencing, or "
                             "strict decoding\""}),
            std::string::npos)
      << log;
  EXPECT_NE(FindRecord(log, {"[DEBUG] plugin force-apply rejection details",
                             "plugin force apply: unauthenticated command source"}),
            std::string::npos);
  EXPECT_NE(FindRecord(log, {"[DEBUG] plugin force-apply rejection details",
                             "plugin force apply: deferral ID is not current"}),
            std::string::npos);

  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(60s), 0) << run.Err();
}

}  // namespace
}  // namespace belmoric::tests
