#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/modules/agent_config/settings.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

namespace belmoric::agent_config {

inline constexpr std::string_view kPluginsType = "agent.plugins";

// "agent.plugins": the autostart list, held in the key "agent.plugins".
class PluginsHandler final : public configsync::Handler {
 public:
  explicit PluginsHandler(Settings settings = ProcessSettings()) : settings_(std::move(settings)) {}

  // Called after every successful Apply, whether or not the list changed; may be empty.
  std::function<void()> OnApplied;

  base::Result<> Apply(std::string_view document) override;
  base::Result<std::optional<std::string>> GetActual() override;
  std::string Schema() override;
  std::string Type() override { return std::string(kPluginsType); }
  base::Result<> Validate(std::string_view document) override;

 private:
  const Settings settings_;
};

}  // namespace belmoric::agent_config
