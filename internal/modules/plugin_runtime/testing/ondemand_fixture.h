#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime::testing {

// One command as the plugin's control exchange received it.
struct Received {
  std::string method, source, payload;
  core::Metadata metadata;
};

// What the plugin's control exchange received; shared with the handler, which the bus may still
// run while the test ends.
struct ControlExchange {
  base::Mutex mu;
  base::CondVar changed;
  std::vector<Received> received BELMORIC_GUARDED_BY(mu);
  // While set, handlers do not answer.
  bool hold BELMORIC_GUARDED_BY(mu) = false;
};

// A runtime whose on-demand commands for "demo" reach a stand-in of the plugin's control
// exchange, which can hold its answers.
class OnDemandTest : public RuntimeTest {
 protected:
  ~OnDemandTest() override { Release(); }

  void SetUp() override {
    store_.Install("demo", "1.0", RegisterLine("demo") + "\nexec cat");
    // Stands in for the plugin's own handler behind the RPC manager.
    ASSERT_TRUE(bus_->Serve(
        "demo.v1.control",
        [state = control_](const std::string&, const std::string& method, const std::string& source,
                           const core::Metadata& metadata, const std::string& payload) {
          base::MutexLock lock(state->mu);
          state->received.push_back({method, source, payload, metadata});
          state->changed.NotifyAll();
          state->changed.Wait(state->mu,
                              [&]() BELMORIC_REQUIRES(state->mu) { return !state->hold; });
          return core::RpcReply{};
        }));
  }

  void Start(PluginRuntimeOptions options = Options()) {
    StartRuntime(std::move(options));
    ASSERT_TRUE(logs_.WaitFor("on-demand handler ready"));
  }
  void Command(const std::string& topic, const core::Metadata& metadata = {},
               const std::string& payload = "p", const std::string& source = "scheduler") {
    ASSERT_TRUE(
        bus_->Publish(std::string(core::kApiOnDemandExchange), topic, source, metadata, payload));
  }
  // Passes over other events until `topic` comes, which must carry the stop `reason`.
  bool NextEventIs(const std::string& topic, const std::string& reason) {
    while (auto event = NextEvent()) {
      if (event->topic == topic) return event->metadata["reason"] == reason;
    }
    return false;
  }
  void Announce(const std::string& event, const std::string& id, const std::string& source,
                const std::string& payload = "") {
    ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange), event + "." + id, source, {},
                              payload));
  }
  bool WaitForReceived(std::size_t count) {
    base::MutexLock lock(control_->mu);
    return base::testing::WaitBounded(
        control_->changed, control_->mu, std::chrono::seconds(10),
        [&]() BELMORIC_REQUIRES(control_->mu) { return control_->received.size() >= count; });
  }
  std::vector<Received> ReceivedCommands() {
    base::MutexLock lock(control_->mu);
    return control_->received;
  }
  void Hold() {
    base::MutexLock lock(control_->mu);
    control_->hold = true;
  }
  void Release() {
    base::MutexLock lock(control_->mu);
    control_->hold = false;
    control_->changed.NotifyAll();
  }

  std::shared_ptr<ControlExchange> control_ = std::make_shared<ControlExchange>();
};

}  // namespace belmoric::plugin_runtime::testing
