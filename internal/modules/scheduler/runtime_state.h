#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/modules/scheduler/schedule_definition.h"

// The run-time state of the schedules, kept in the "database" plugin's key-value store so that
// last-fired times survive a restart of the agent.
namespace belmoric::scheduler {

struct ScheduleActualEntry {
  ScheduleDefinition definition{};
  std::string Status{};
  std::optional<std::string> LastFiredAt{};
  std::optional<std::string> NextFireAt{};
  std::string Error{};
};

struct ScheduleActualConfig {
  std::vector<ScheduleActualEntry> Schedules;
};

// "schedules" is an array even when empty.
std::string EncodeActualConfig(const ScheduleActualConfig& state);

// What a stored state gives back of each schedule id, in array order: its last-fired time, and
// the status and "run_at" that tell whether a one-time schedule fired for that instant.
struct StoredFiring {
  std::string ScheduleID{};
  std::optional<std::string> LastFiredAt{};
  std::optional<std::string> Status{};
  std::optional<std::string> RunAt{};
};
base::Result<std::vector<StoredFiring>> DecodeStoredFirings(std::string_view document);

}  // namespace belmoric::scheduler
