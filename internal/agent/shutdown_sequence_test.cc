/*
 * Checks the order of the shutdown phases and that each is logged before it runs. The actions
 * handed to the builder record into a shared trace how many log records existed when they ran, so
 * one list of strings shows both orders at once.
 */
#include "internal/agent/shutdown_sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/test_support.h"

namespace belmoric::agent {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

// Each action notes its name and the phase records logged before it ran.
struct Trace {
  std::vector<std::string> steps;
  // Must be set before a step runs, since the steps read the log through it.
  const LogCapture* logs = nullptr;

  // The returned action holds a pointer to this Trace, which must stay in place until the phases
  // have run.
  std::function<void()> Step(std::string name) {
    return [this, name] {
      // Counts the "agent-core" records so far, this phase's own included: the second action to
      // run finds two and notes "stop after 2".
      steps.push_back(name + " after " + std::to_string(logs->Messages("agent-core").size()));
    };
  }
};

ShutdownActions tracedActions(Trace& trace) {
  return {.cancel_module_context = trace.Step("cancel"),
          .stop_modules = trace.Step("stop"),
          .flush_log_forwarding = trace.Step("flush"),
          .monitor_plugins = trace.Step("monitor")};
}

std::vector<std::string> loggedPhases(const LogCapture& logs) {
  std::vector<std::string> phases;
  for (const logging::Record& record : logs.Records()) {
    if (record.message != "shutdown phase") continue;
    EXPECT_EQ(record.level, logging::kLevelDebug);
    phases.push_back(*LogCapture::Attribute(record, "phase")->As<std::string>());
  }
  return phases;
}

TEST(ShutdownSequenceTest, PhasesRunInOrderEachAfterItsRecord) {
  struct Case {
    bool delete_or_archive;
    std::vector<std::string> steps;
  };
  // Without a delete or archive request the monitor action leaves no step, yet its phase is still
  // logged, so both cases expect the same four names below.
  const std::vector<Case> cases = {
      {true, {"cancel after 1", "stop after 2", "flush after 3", "monitor after 4"}},
      {false, {"cancel after 1", "stop after 2", "flush after 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delete_or_archive);
    LogCapture logs;
    Trace trace;
    trace.logs = &logs;

    auto phases = buildShutdownPhases(tracedActions(trace), c.delete_or_archive);
    runShutdownSequence(phases);

    EXPECT_EQ(trace.steps, c.steps);
    EXPECT_THAT(loggedPhases(logs), ElementsAre("cancel-context", "stop-modules",
                                                "flush-log-forwarding", "plugin-monitoring"));
  }
}

}  // namespace
}  // namespace belmoric::agent
