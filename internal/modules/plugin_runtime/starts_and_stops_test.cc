// Where starts and stops of one plugin meet: each start is the one start of its name, a stop of the
// name ends or waits out the starts in progress, and a start sequence stops starting plugins once
// its requester has given up or a stop of its plugins has begun.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/core/exchanges.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::RegisterLine;
using testing::Stubborn;
using testing::WellBehaved;

// Each request runs on its own thread, so a test can hold a start open while it sends a stop. The
// tests then line the two up by log records, events and pending clock waits rather than by
// sleeping.
class StartsAndStopsTest : public testing::RuntimeTest {
 protected:
  std::future<core::RpcReply> AskLater(const std::string& method, const std::string& payload = "",
                                       core::Metadata metadata = {},
                                       const std::string& caller = "plugin_manager") {
    // Arguments are captured by copy because the request can outlive the call to AskLater. A
    // future from std::async waits in its destructor, so a request that is never answered also
    // blocks the end of the test. The 300 s limit stays well above the 20 s at most by which a
    // test here advances the clock.
    return std::async(std::launch::async, [=, this] {
      return bus_->Request(std::string(core::kPluginControlExchange), method, caller, metadata,
                           payload, 300s);
    });
  }
  // Folds success and failure into one string, so a failed comparison shows the cause. A failed
  // reply must carry "__rpc_error", as `at` throws without it.
  static std::string Answer(const core::RpcReply& reply) {
    return reply.ok() ? reply.payload : "error: " + reply.metadata.at("__rpc_error");
  }
  // Appends to the manifest of version 1.0.0, so call it after the plugin's Install: opening the
  // file does not create directories, and a failed open goes unnoticed here. Call it once per
  // plugin, since each call writes another `requires:` key.
  void Requires(const std::string& name, const std::string& required) {
    std::ofstream(scratch_.path() / name / "1.0.0" / "manifest.yaml", std::ios::app)
        << "requires:\n  - " << required << "\n";
  }
  // A line of a plugin's script that waits until the test creates the file `gate`.
  std::string GateLine(const std::string& gate) const {
    // The script polls in real time, every 20 ms, and is not affected by advancing the test clock.
    return "while [ ! -e " + (scratch_.path() / gate).string() + " ]; do sleep 0.02; done";
  }
  // Opening the stream already creates the file, and its existence is all that a GateLine loop
  // checks.
  void Open(const std::string& gate) const { std::ofstream(scratch_.path() / gate) << ""; }
};

// `exec cat` never registers, which keeps the start in its registration wait until the stop
// arrives. Both cases use one runtime, so the second also shows that the name can be started again
// after a stop has cancelled a start.
TEST_F(StartsAndStopsTest, AStopEndsAStartWaitingForItsRegistrationAndAnswersOnceNothingRuns) {
  const struct {
    const char* name;
    core::Metadata metadata;
    std::string reason;
  } cases[] = {
      {"ordered stop", {}, "shutdown"},
      {"suspend stop", {{"suspend", "true"}}, "suspend"},
  };
  settings_.plugins = {"slow"};
  store_.Install("slow", "1.0.0", "exec cat");
  StartRuntime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module::testing::LogCapture logs;
    auto start = AskLater("start", "slow");
    const std::string id = NextStarting();
    // The stop must find the start already waiting. Sent earlier, it could be handled before there
    // is a start to end.
    ASSERT_TRUE(logs.WaitFor("waiting for plugin to register"));
    auto stop = AskLater("stop_all_ordered", "", c.metadata);
    EXPECT_EQ(Answer(stop.get()), "stopped");
    EXPECT_EQ(Answer(start.get()), "error: plugin slow is being stopped");
    // The stop's metadata decides the reason: none gives "shutdown", suspend=true gives "suspend".
    // Both events must carry it, stopping before stopped.
    EXPECT_THAT(NextEvents(2), ElementsAre("stopping." + id + " reason=" + c.reason,
                                           "stopped." + id + " reason=" + c.reason));
    EXPECT_THAT(Internals().table().runningInstanceIDs(), IsEmpty());
    EXPECT_TRUE(logs.Has("plugin start cancelled by a stop of the plugin"));
    EXPECT_FALSE(logs.Has("timeout waiting for plugin to register"));
  }
}

// The stubborn plugin does not leave when asked, which holds the stop open long enough to send a
// start into it.
TEST_F(StartsAndStopsTest, AStartOfAPluginWhileItIsBeingStoppedIsRefusedAndAllowedAfterwards) {
  settings_.plugins = {"stubborn"};
  store_.Install("stubborn", "1.0.0", Stubborn("stubborn"));
  StartRuntime();
  auto first = AskLater("start", "stubborn");
  ASSERT_TRUE(first.get().ok());
  NextStarting();

  auto stop = AskLater("stop_all_ordered");
  ASSERT_TRUE(logs_.WaitFor("waiting for plugin to exit gracefully"));
  // Taken out of the table, it still runs: a start now would put a second process beside it.
  EXPECT_EQ(Answer(AskLater("start", "stubborn").get()), "error: plugin stubborn is being stopped");
  // Advance only once all the waits are pending: a wait that began after the advance would count
  // its time from the later clock and not run out.
  ASSERT_TRUE(clock().WaitForPending(3)) << "the request, the handler's wait, the exit wait";
  Advance(10s);
  EXPECT_EQ(Answer(stop.get()), "stopped");
  // Still one process: the refused start launched nothing.
  EXPECT_EQ(logs_.Records("plugin process started").size(), 1u);

  auto again = AskLater("start", "stubborn").get();
  ASSERT_TRUE(again.ok()) << Answer(again);
  // The reply to a start carries the instance ID, which "stop" takes as its payload. This stop has
  // one pending wait fewer than the ordered stop above.
  auto last = AskLater("stop", again.payload);
  // The log covers the whole test and the first stop wrote this message once, so the second stop
  // is recognised by a count of 2.
  ASSERT_TRUE(logs_.WaitForCount("waiting for plugin to exit gracefully", 2));
  ASSERT_TRUE(clock().WaitForPending(2)) << "the request and the exit wait";
  Advance(10s);
  EXPECT_EQ(Answer(last.get()), "stopped");
}

TEST_F(StartsAndStopsTest, AnOrderedStopEndsAStartSequenceThatWouldStartItsPluginsLater) {
  store_.Install("a", "1.0.0", WellBehaved("a"));
  store_.Install("b", "1.0.0", WellBehaved("b"));
  // The dependency makes the sequence wait for a's readiness before going on to b. That wait is
  // the window in which the stop arrives.
  Requires("b", "a");
  auto options = Options();
  options.readiness_timeout = 5s;
  StartRuntime(options);
  auto sequence = AskLater("start_all_ordered", R"({"ordered_names":["a","b"]})");
  const std::string a = NextStarting();
  ASSERT_TRUE(logs_.WaitFor("autostart: waiting for plugin ready (has dependents)"));
  ASSERT_TRUE(clock().WaitForPending(2)) << "the request and the readiness wait";

  // a never says it is ready: it is stopped while the sequence waits for that.
  EXPECT_EQ(Answer(AskLater("stop_all_ordered").get()), "stopped");
  // This uses up the 5 s readiness wait, after which b would be the next to start.
  Advance(5s);
  // a stays listed as started although it has been stopped since. b was not attempted, so it is
  // not a failure either.
  EXPECT_EQ(Answer(sequence.get()), R"({"started":["a"],"failed":{}})");
  EXPECT_THAT(Internals().table().runningInstanceIDs(), IsEmpty());
  EXPECT_EQ(logs_.Records("plugin process started").size(), 1u);
  auto ended = logs_.Records("plugin start sequence ended by a stop of its plugins");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(logs_.Attr(ended[0], "next_plugin"), "b");
}

TEST_F(StartsAndStopsTest, AStartSequenceAskedByAPluginStartsNothingOnceItsRequestHasTimedOut) {
  store_.Install("driver", "1.0.0", WellBehaved("driver"));
  store_.Install("a", "1.0.0", GateLine("a-may-register") + "\n" + WellBehaved("a"));
  store_.Install("b", "1.0.0", WellBehaved("b"));
  auto options = Options();
  // Must be shorter than the time a is given to register, so that the request expires while a is
  // still starting.
  options.service_options.plugin_request_timeout = 5s;
  StartRuntime(options);
  // Started directly so that its instance ID is at hand, to be used below as the caller of the
  // sequence.
  auto driver = Internals().StartPlugin("driver");
  ASSERT_TRUE(driver) << driver.error().Message();

  // Asked by the plugin, with the plugin's request time-out, which passes while a registers.
  auto sequence = AskLater("start_all_ordered", R"({"ordered_names":["a","b"]})", {}, *driver);
  // The driver's own start logged this message first; the second one belongs to a, now held at its
  // gate.
  ASSERT_TRUE(logs_.WaitForCount("waiting for plugin to register", 2));
  ASSERT_TRUE(clock().WaitForPending(3)) << "the request, its time-out, the registration wait";
  // The gate opens only after the 5 s have passed, so a registers when its requester has already
  // given up. The start in progress is still completed, and the check falls before b.
  Advance(5s);
  Open("a-may-register");
  EXPECT_EQ(Answer(sequence.get()), R"({"started":["a"],"failed":{}})");
  EXPECT_FALSE(Internals().table().isPluginRunning("b"));
  auto abandoned = logs_.Records("plugin start sequence abandoned");
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(logs_.Attr(abandoned[0], "next_plugin"), "b");

  // Another requester's sequence is not cut short by the time that passes.
  auto other = AskLater("start_all_ordered", R"({"ordered_names":["b"]})");
  EXPECT_EQ(Answer(other.get()), R"({"started":["b"],"failed":{}})");
}

TEST_F(StartsAndStopsTest, ARegistrationTimeOutNamesItsSettingAndStaysTheCauseOfTheFailure) {
  // This handler keeps whole records in order, which the checks on levels, attributes and sequence
  // below need.
  auto records = std::make_shared<logging::testing::RecordingHandler>();
  const logging::testing::ScopedDefaultLogger installed(records);
  store_.Install("demo", "1.0.0", "exec cat");
  config_.Set("agent.plugin_start_timeout_seconds", "2\n");
  StartRuntime();
  // The ordered start asks with the fallback allowed; there is no version to fall back to.
  auto reply = AskLater("start", "demo", {{"fallback", "true"}});
  ASSERT_TRUE(records->WaitFor("waiting for plugin to register"));
  ASSERT_TRUE(clock().WaitForPending(2)) << "the request and the registration wait";
  // Exactly the configured 2 s, so the registration wait ends while the 300 s request is still
  // open to receive the error.
  Advance(2s);
  const std::string answer = Answer(reply.get());
  EXPECT_THAT(answer,
              MatchesRegex("error: operation timed out: plugin demo\\.[a-zA-Z0-9]{8} did "
                           "not register within 2 s \\(agent.plugin_start_timeout_seconds\\)"));

  const auto all = records->Records();
  // Finds the first record with exactly this message. The result points into `all`, so two results
  // can be compared to tell which record was logged first.
  auto at = [&](const std::string& message) {
    return std::find_if(all.begin(), all.end(),
                        [&](const logging::Record& r) { return r.message == message; });
  };
  const auto timed_out = at("timeout waiting for plugin to register");
  ASSERT_NE(timed_out, all.end());
  EXPECT_EQ(logging::testing::AttrText(*timed_out, "setting"),
            "agent.plugin_start_timeout_seconds");
  EXPECT_EQ(logging::testing::AttrText(*timed_out, "timeout"), "2s");
  // The missing fallback is told once, below the cause and not as an error.
  const auto no_fallback = at("no fallback version available");
  ASSERT_NE(no_fallback, all.end());
  EXPECT_GT(no_fallback, timed_out);
  EXPECT_EQ(no_fallback->level, logging::kLevelInfo);
  EXPECT_EQ(records->RecordsOf("no fallback version available").size(), 1u);
  EXPECT_FALSE(records->Has("plugin fallback start initiated"));
  std::vector<std::string> errors;
  // Collects each error with its "error" attribute, or an empty text if it has none, so that the
  // checks below cover the message and its cause together.
  for (const logging::Record& record : all) {
    if (record.level >= logging::kLevelError) {
      errors.push_back(record.message + ": " +
                       logging::testing::AttrText(record, "error").value_or(""));
    }
  }
  ASSERT_FALSE(errors.empty());
  // The last error must still be the time-out: the search for a fallback may not replace it as the
  // reported cause.
  EXPECT_THAT(errors.back(), MatchesRegex("failed to start plugin: operation timed out: .*"));
  for (const std::string& error : errors)
    EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("previous.version")));
}

}  // namespace
}  // namespace belmoric::plugin_runtime
