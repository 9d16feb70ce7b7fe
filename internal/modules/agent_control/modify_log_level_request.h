#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::agent_control {

struct ComponentLogLevelRequest {
  std::string level;
  // A component name or pattern, such as "agent-core:plugin-runtime" or "*".
  std::string component;
};

// The payload of "modify_log_level": an empty global level leaves the global level alone.
struct ModifyLogLevelRequest {
  std::string global_level;
  std::vector<ComponentLogLevelRequest> component_log_levels;
};

// Reads the JSON payload as the request's record: members are matched by name (exactly, else
// ignoring case), unknown members are ignored and null leaves a field empty; a value of the wrong
// type makes the whole payload undecodable.
base::Result<ModifyLogLevelRequest> decodeModifyLogLevelRequest(std::string_view payload);

}  // namespace belmoric::agent_control
