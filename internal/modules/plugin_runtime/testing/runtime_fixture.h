#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/exchanges.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"
#include "internal/modules/plugin_runtime/testing/runtime_internals.h"
#include "internal/modules/plugin_runtime/testing/runtime_testing.h"
#include "internal/rpc/rpc_manager.h"

namespace belmoric::plugin_runtime::testing {

// One lifecycle event as a subscriber sees it.
struct Event {
  std::string topic;
  core::Metadata metadata;
};

// A runtime on a real bus with a configuration service, an RPC manager, a plugin store in a
// scratch directory and a subscriber of every lifecycle event, on simulated time.
class RuntimeTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  RuntimeTest() {
    config_.Set("agent.plugin_dir", scratch_.path().string() + "\n");
    // No heartbeat timers: every timed wait a test sees is one of the runtime's own.
    config_.Set("agent.heartbeat_interval_seconds", "0\n");
    auto events = bus_->Subscribe(std::string(core::kPluginEventExchange), {""});
    if (events) events_ = *events;
  }
  ~RuntimeTest() override {
    if (runtime_) (void)runtime_->Stop();
    runtime_.reset();
  }

  static PluginRuntimeOptions Options() {
    PluginRuntimeOptions options;
    options.session_factory = LineSessionFactory();
    // The periodic snapshot's timed wait would count among the waits that tests wait to be armed.
    options.health_publish_interval = std::chrono::nanoseconds::zero();
    return options;
  }

  PluginRuntime& StartRuntime(PluginRuntimeOptions options = Options(),
                              bool with_rpc_manager = true) {
    if (runtime_) (void)runtime_->Stop();
    runtime_ = NewPluginRuntimeModule(std::move(options));
    auto started = runtime_->Start(base::Context::Background(), runtime_->Name(), bus_,
                                   std::make_shared<module::testing::FakeAgentConfig>(settings_),
                                   with_rpc_manager ? rpc_ : nullptr);
    EXPECT_TRUE(started) << started.error().Message();
    return *runtime_;
  }
  // The collaborators of the runtime StartRuntime made last.
  RuntimeInternals Internals() const { return RuntimeInternals(*runtime_); }

  // The next lifecycle event, waiting at most `timeout` of real time.
  std::optional<Event> NextEvent(std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    auto frame = module::testing::NextFrame(*events_, timeout);
    if (!frame) return std::nullopt;
    core::Metadata metadata(frame->envelope.metadata().begin(), frame->envelope.metadata().end());
    return Event{frame->topic, std::move(metadata)};
  }

  // The topics of the next `count` events, each with its "reason" or "error" when it has one.
  std::vector<std::string> NextEvents(std::size_t count) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < count; ++i) {
      auto event = NextEvent();
      if (!event) break;
      std::string text = event->topic;
      for (const char* key : {"reason", "error"}) {
        if (auto found = event->metadata.find(key); found != event->metadata.end()) {
          text += " " + std::string(key) + "=" + found->second;
        }
      }
      seen.push_back(text);
    }
    return seen;
  }

  // The identity of the next instance that starts, passing over other events.
  std::string NextStarting() {
    for (auto event = NextEvent(); event; event = NextEvent()) {
      if (event->topic.starts_with("starting.")) return event->topic.substr(9);
    }
    ADD_FAILURE() << "no start";
    return "";
  }

  // True when nothing more arrives within a short real time.
  bool NoMoreEvents() { return module::testing::NothingQueued(*events_); }

  base::testing::TempDir scratch_;
  PluginStore store_{scratch_.path()};
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  FakeConfigService config_{bus_};
  std::shared_ptr<rpc::RpcManager> rpc_ = rpc::NewRpcManager(bus_);
  module::testing::FakeAgentConfig settings_;
  module::testing::LogCapture logs_;
  bus::socket::SocketPtr events_;
  std::shared_ptr<PluginRuntime> runtime_;
};

}  // namespace belmoric::plugin_runtime::testing
