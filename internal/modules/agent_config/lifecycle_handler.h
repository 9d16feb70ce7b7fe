#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/modules/agent_config/settings.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

namespace belmoric::agent_config {

inline constexpr std::string_view kLifecycleType = "agent.plugin-lifecycle";

// "agent.plugin-lifecycle": deferral cap and stop grace per known workload class, held in the
// "plugin_lifecycle.<class>.*" keys that the lifecycle policy lookup reads.
class LifecycleHandler final : public configsync::Handler {
 public:
  explicit LifecycleHandler(Settings settings = ProcessSettings())
      : settings_(std::move(settings)) {}

  base::Result<> Apply(std::string_view document) override;
  base::Result<std::optional<std::string>> GetActual() override;
  std::string Schema() override;
  std::string Type() override { return std::string(kLifecycleType); }
  base::Result<> Validate(std::string_view document) override;

 private:
  const Settings settings_;
};

}  // namespace belmoric::agent_config
