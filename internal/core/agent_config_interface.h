#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace belmoric::core {

// The read-only view of the agent settings that every module and the RPC manager are given.
class AgentConfigInterface {
 public:
  virtual ~AgentConfigInterface() = default;
  virtual std::string GetConfigFilePath() const = 0;
  virtual std::int64_t GetHeartbeatIntervalSeconds() const = 0;
  virtual std::string GetPluginDir() const = 0;
  virtual std::int64_t GetPluginStartTimeoutSeconds() const = 0;
  virtual std::vector<std::string> GetPlugins() const = 0;
  virtual std::int64_t GetRpcDefaultTimeoutSeconds() const = 0;
  // The bytes each subscriber queue of the bus may hold; 0 or less: the bus's own default.
  virtual std::int64_t GetBusSubscriberQueueBytes() const { return 0; }
};

}  // namespace belmoric::core
