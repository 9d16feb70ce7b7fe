#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/modules/agent_config/settings.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

namespace belmoric::agent_config {

inline constexpr std::string_view kPowerEventsType = "agent.power-events";

// "agent.power-events": what sleep, suspend, hibernate, resume and the screen changes do to
// plugins and the backend, held in the thirteen "power_events.*" keys.
class PowerEventsHandler final : public configsync::Handler {
 public:
  explicit PowerEventsHandler(Settings settings = ProcessSettings())
      : settings_(std::move(settings)) {}

  base::Result<> Apply(std::string_view document) override;
  base::Result<std::optional<std::string>> GetActual() override;
  std::string Schema() override;
  std::string Type() override { return std::string(kPowerEventsType); }
  base::Result<> Validate(std::string_view document) override;

 private:
  const Settings settings_;
};

}  // namespace belmoric::agent_config
