#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/agent_config_interface.h"

namespace belmoric::core::testing {

// Agent settings that a test fills in as it needs.
class FakeAgentConfig final : public AgentConfigInterface {
 public:
  FakeAgentConfig() = default;
  // `on_rpc_timeout_read` runs each time the request time-out is read, which is how a test holds
  // a request at the start of its forwarding.
  explicit FakeAgentConfig(std::int64_t rpc_timeout_seconds,
                           std::function<void()> on_rpc_timeout_read = nullptr)
      : rpc_default_timeout_seconds(rpc_timeout_seconds),
        on_rpc_timeout_read(std::move(on_rpc_timeout_read)) {}

  std::string GetConfigFilePath() const override { return config_file_path; }
  std::int64_t GetHeartbeatIntervalSeconds() const override { return heartbeat_interval_seconds; }
  std::string GetPluginDir() const override { return plugin_dir; }
  std::int64_t GetPluginStartTimeoutSeconds() const override {
    return plugin_start_timeout_seconds;
  }
  std::vector<std::string> GetPlugins() const override { return plugins; }
  std::int64_t GetRpcDefaultTimeoutSeconds() const override {
    if (on_rpc_timeout_read) on_rpc_timeout_read();
    return rpc_default_timeout_seconds;
  }
  std::int64_t GetBusSubscriberQueueBytes() const override { return bus_subscriber_queue_bytes; }

  std::string config_file_path;
  std::int64_t heartbeat_interval_seconds = 30;
  std::string plugin_dir;
  std::int64_t plugin_start_timeout_seconds = 60;
  std::vector<std::string> plugins;
  std::int64_t rpc_default_timeout_seconds = 5;
  std::function<void()> on_rpc_timeout_read;
  std::int64_t bus_subscriber_queue_bytes = 0;
};

}  // namespace belmoric::core::testing
