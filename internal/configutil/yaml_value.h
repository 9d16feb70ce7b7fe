#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::configutil {

// Configuration values travel on "config.v1.service" as YAML text; in the agent they are dynamic
// values. A plain scalar takes the type it reads as (null, boolean, integer, float, else text);
// a quoted one is always text. Text that would read back as another type is written quoted, so
// that every value survives the round trip with its type.

// One YAML document ("30\n", "- a\n- b\n", "k: v\n"); map keys in byte order.
base::Result<std::string> EncodeYAML(const nlohmann::json& value);

// The first document of `text`, of any shape; an empty document is null. Mapping keys must be
// scalars and appear once per mapping; documents whose aliases expand beyond a fixed number of
// nodes are refused.
base::Result<nlohmann::json> DecodeYAML(std::string_view text);

}  // namespace belmoric::configutil
