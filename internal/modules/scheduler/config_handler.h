#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/modules/scheduler/scheduler_module.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

namespace belmoric::scheduler {

inline constexpr std::string_view kSchedulesType = "agent.schedules";

// The owner of "agent.schedules" for the configuration-sync engine: validates documents, hands
// them to the module's reconciliation and reports the definitions in force.
class SchedulerConfigHandler final : public configsync::Handler {
 public:
  explicit SchedulerConfigHandler(SchedulerModule& scheduler) : scheduler_(scheduler) {}

  base::Result<> Apply(std::string_view document) override;
  base::Result<std::optional<std::string>> GetActual() override;
  std::string Schema() override;
  std::string Type() override { return std::string(kSchedulesType); }
  base::Result<> Validate(std::string_view document) override;

 private:
  SchedulerModule& scheduler_;
};

}  // namespace belmoric::scheduler
