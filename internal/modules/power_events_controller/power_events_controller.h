#pragma once

#include <string_view>

#include "internal/module/module.h"

namespace belmoric::power_events_controller {

inline constexpr std::string_view kModuleName = "agent-core:power-events";

// Watches for a missed resume of the host. Resume detection is not part of this module yet: it
// starts and stops without doing anything.
class PowerEventsController final : public module::Module {
 public:
  std::string Name() const override { return std::string(kModuleName); }
  base::Result<> Start(const base::Context&, const std::string&, std::shared_ptr<core::MessageBus>,
                       std::shared_ptr<const core::AgentConfigInterface>,
                       std::shared_ptr<core::RpcManagerInterface>) override {
    return {};
  }
  base::Result<> Stop() override { return {}; }
};

}  // namespace belmoric::power_events_controller
