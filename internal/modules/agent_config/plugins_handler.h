#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/agent_config/settings.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

namespace belmoric::agent_config {

inline constexpr std::string_view kPluginsType = "agent.plugins";

// "agent.plugins": the autostart list, held in the key "agent.plugins". Its actual state is the
// list in force: the configured one, or the start-time roster while the configured one is empty.
class PluginsHandler final : public configsync::Handler {
 public:
  // `start_roster` is the autostart list the agent started with, which stays in force while the
  // configured list is empty.
  explicit PluginsHandler(Settings settings = ProcessSettings(),
                          std::vector<std::string> start_roster = {})
      : settings_(std::move(settings)), start_roster_(std::move(start_roster)) {}

  // Called after every successful Apply, whether or not the list changed; may be empty.
  std::function<void()> OnApplied;

  base::Result<> Apply(std::string_view document) override;
  base::Result<std::optional<std::string>> GetActual() override;
  std::string Schema() override;
  std::string Type() override { return std::string(kPluginsType); }
  base::Result<> Validate(std::string_view document) override;

 private:
  const Settings settings_;
  const std::vector<std::string> start_roster_;
};

}  // namespace belmoric::agent_config
