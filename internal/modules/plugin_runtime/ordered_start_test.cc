/*
 * Runs ordered starts through the control exchange and checks the order, the readiness waits and
 * the reply. The request blocks until the sequence is over, so it runs on another thread while the
 * test reads the instance identities from the events and announces readiness or failure itself.
 * Waiting for log records keeps the two sides in step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::RegisterLine;

class OrderedStartTest : public testing::RuntimeTest {
 protected:
  // The script registers and then becomes `cat`, which keeps the process alive. The requirement is
  // appended to the manifest that the store has already written.
  void Install(const std::string& name, const std::string& requires_line = "") {
    store_.Install(name, "1.0.0", RegisterLine(name) + "\nexec cat");
    if (!requires_line.empty()) {
      std::ofstream(scratch_.path() / name / "1.0.0" / "manifest.yaml", std::ios::app)
          << "requires:\n  - " << requires_line << "\n";
    }
  }
  std::future<core::RpcReply> StartOrdered(const std::string& payload) {
    // The 300s allowed for the reply exceed the readiness wait, so the request does not run out
    // first.
    return std::async(std::launch::async, [this, payload] {
      return bus_->Request(std::string(core::kPluginControlExchange), "start_all_ordered",
                           "plugin_manager", {}, payload, 300s);
    });
  }
  // The identity of the next instance that starts, which must be of `name`; the events the test
  // announces itself are passed over.
  std::string NextStarting(const std::string& name) {
    for (auto event = NextEvent(); event; event = NextEvent()) {
      if (!event->topic.starts_with("starting.")) continue;
      std::string id = event->topic.substr(std::string("starting.").size());
      // An identity is the plugin name, a dot and a suffix, so "b.x1" is cut to "b".
      EXPECT_EQ(id.substr(0, id.find('.')), name);
      return id;
    }
    ADD_FAILURE() << "no start of " << name;
    return "";
  }
  // The next "stopping" event with its reason; the others are passed over.
  std::string NextStopping() {
    for (auto event = NextEvent(); event; event = NextEvent()) {
      if (event->topic.starts_with("stopping.")) {
        return event->topic + " reason=" + event->metadata["reason"];
      }
    }
    return "<none>";
  }
  // `source` is separate from `id`, which lets a test send an event about one instance in the name
  // of another.
  void Announce(const std::string& event, const std::string& id, const std::string& source) {
    ASSERT_TRUE(
        bus_->Publish(std::string(core::kPluginEventExchange), event + "." + id, source, {}, ""));
  }
};

TEST_F(OrderedStartTest, WaitsOnlyForPluginsThatLaterOnesRequireAndTrustsOnlyTheirOwnEvents) {
  Install("a");
  Install("b");
  Install("c", "b");
  // d requires something that no listed name matches, so it causes no wait.
  Install("d", "some-capability");
  StartRuntime();
  auto reply = StartOrdered(R"({"ordered_names":["a","b","c","d"],"versions":{"b":""}})");

  NextStarting("a");
  // b starts although a was never announced ready: nothing after a requires it.
  const std::string b = NextStarting("b");
  ASSERT_TRUE(logs_.WaitFor("autostart: waiting for plugin ready (has dependents)"));
  // Another plugin forging b's events changes nothing.
  Announce("startfailed", b, "a.abcdefgh");
  Announce("ready", b, "a.abcdefgh");
  // Both forged events must have been handled before the missing ready record means anything.
  ASSERT_TRUE(logs_.WaitForCount("plugin readiness event ignored", 2));
  EXPECT_FALSE(logs_.Has("autostart: plugin ready signal received"));
  Announce("ready", b, b);
  NextStarting("c");
  NextStarting("d");

  auto answered = reply.get();
  ASSERT_TRUE(answered.ok()) << answered.error->Message();
  EXPECT_EQ(answered.payload, R"({"started":["a","b","c","d"],"failed":{}})");
  // b is the one plugin waited for; a, c and d make up the three skipped waits.
  EXPECT_EQ(logs_.Records("autostart: waiting for plugin ready (has dependents)").size(), 1u);
  EXPECT_EQ(logs_.Records("autostart: skipping ready wait (no dependents)").size(), 3u);

  // Running plugins are listed without a start; a failed start ends the sequence.
  auto again = StartOrdered(R"({"ordered_names":["a","ghost","c"]})").get();
  EXPECT_EQ(again.payload,
            R"({"started":["a"],"failed":{"ghost":"no plugin versions found for ghost"}})");
}

TEST_F(OrderedStartTest, AStartFailureEventFailsThePluginAndTheSequenceGoesOn) {
  Install("b");
  Install("c", "b");
  StartRuntime();
  auto reply = StartOrdered(R"({"ordered_names":["b","c"]})");
  const std::string b = NextStarting("b");
  ASSERT_TRUE(logs_.WaitFor("autostart: waiting for plugin ready (has dependents)"));
  Announce("startfailed", b, b);
  // Listed as failed, it does not run on: it is stopped before the next plugin starts.
  EXPECT_EQ(NextStopping(), "stopping." + b + " reason=error");
  NextStarting("c");
  auto answered = reply.get();
  // c starts even though b, which it requires, has failed: an announced failure does not end the
  // sequence as a failed launch does.
  EXPECT_EQ(answered.payload,
            R"({"started":["c"],"failed":{"b":"plugin )" + b + R"( failed to start"}})");
  EXPECT_FALSE(Internals().table().isPluginRunning("b"));
  // The instance table and the control request must agree that b is gone.
  auto running = bus_->Request(std::string(core::kPluginControlExchange), "get_running_plugins",
                               "plugin_manager", {}, "", 5s);
  EXPECT_EQ(running.payload, R"([{"name":"c","version":"1.0.0"}])");
}

TEST_F(OrderedStartTest, APluginNeverReadyCountsAsStartedAfterTheDeadline) {
  Install("b");
  Install("c", "b");
  auto options = Options();
  options.readiness_timeout = 5s;
  StartRuntime(options);
  auto reply = StartOrdered(R"({"ordered_names":["b","c"]})");
  NextStarting("b");
  ASSERT_TRUE(logs_.WaitFor("autostart: waiting for plugin ready (has dependents)"));
  // The clock moves only by hand. If it advanced before the readiness wait had set its timer, the
  // deadline would fall after the advance and c would never start.
  ASSERT_TRUE(clock().WaitForPending(2)) << "the request and the readiness wait";
  Advance(5s);
  NextStarting("c");
  // The timeout is no failure: b is listed as started and only the log tells of the missing
  // confirmation.
  EXPECT_EQ(reply.get().payload, R"({"started":["b","c"],"failed":{}})");
  EXPECT_TRUE(logs_.Has("autostart proceeding without plugin readiness confirmation"));
}

}  // namespace
}  // namespace belmoric::plugin_runtime
