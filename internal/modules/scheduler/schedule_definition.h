#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/gojson.h"
#include "internal/base/result.h"

// The schedules document that the management backend pushes as "agent.schedules", read the way
// the Go decoder fills typed structs: members matched by exact name, unknown members ignored,
// null leaving a field empty, and a value of the wrong kind reported as the first mismatch.
namespace belmoric::scheduler {

struct ScheduleDefinition {
  std::string ScheduleID{};
  std::string PluginName{};
  std::string Action{};
  std::string Cron{};
  std::optional<std::string> RunAt{};
  std::string Timezone{};
  bool Enabled = false;
  bool CatchUp = false;
  std::string Jitter{};
  std::string Payload{};

  bool operator==(const ScheduleDefinition&) const = default;
};

struct ScheduleConfig {
  std::vector<ScheduleDefinition> Schedules;
};

base::Result<ScheduleConfig> DecodeScheduleConfig(std::string_view document);

// The definition's members in their fixed order, the empty optional ones left out (the zone
// too, unless `always_zone`), without the enclosing braces.
void WriteDefinitionMembers(base::gojson::Writer& writer, const ScheduleDefinition& definition,
                            bool always_zone);
// The definition as one object.
void WriteDefinition(base::gojson::Writer& writer, const ScheduleDefinition& definition);
std::string EncodeScheduleConfig(const ScheduleConfig& config);

// SHA-256 of the encoded definition, an empty zone read as "UTC", in lower-case hexadecimal: two
// definitions that differ only in how they name UTC are the same schedule.
std::string HashDefinition(ScheduleDefinition definition);

// The first rule that the definition breaks, in a fixed order. The cron expression, the sign of
// the jitter and the payload are left to job creation and firing.
base::Result<> ValidateSchedule(const ScheduleDefinition& definition);

}  // namespace belmoric::scheduler
