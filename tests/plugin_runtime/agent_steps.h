#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/agent_process/agent_process.h"

namespace belmoric::tests::plugin_runtime {

// The agent's record of a plugin instance of `name` that has registered.
inline std::string Registered(const std::string& name) {
  return "[DEBUG] plugin registered plugin_id=" + name + ".";
}

// Stops the agent by SIGTERM once its handler is in place, and expects a clean exit.
inline void StopsCleanlyOnSigterm(AgentProcess& run) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, 60s));
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(60s), 0) << run.Err();
}

}  // namespace belmoric::tests::plugin_runtime
