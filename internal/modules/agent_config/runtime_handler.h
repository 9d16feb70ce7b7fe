#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/modules/agent_config/settings.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

namespace belmoric::agent_config {

inline constexpr std::string_view kRuntimeType = "agent.runtime";

// "agent.runtime": the heartbeat interval, the plugin start time-out, the default request time-out
// and the two manifest timings, held in the five "agent.*_seconds" keys.
class RuntimeHandler final : public configsync::Handler {
 public:
  explicit RuntimeHandler(Settings settings = ProcessSettings()) : settings_(std::move(settings)) {}

  base::Result<> Apply(std::string_view document) override;
  base::Result<std::optional<std::string>> GetActual() override;
  std::string Schema() override;
  std::string Type() override { return std::string(kRuntimeType); }
  base::Result<> Validate(std::string_view document) override;

 private:
  const Settings settings_;
};

}  // namespace belmoric::agent_config
