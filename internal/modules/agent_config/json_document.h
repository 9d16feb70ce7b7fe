#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/gojson_members.h"
#include "internal/base/result.h"

// Documents of the agent's configuration types read into records the way the Go decoder fills
// typed structs: members matched by exact name in document order, unknown members ignored, null
// leaving a field as it was (a list becomes empty), and a value of the wrong kind recorded as the
// first mismatch while the rest is still read.
namespace belmoric::agent_config {

// Members keep their document order, so the first mismatch is the one the document shows first.
using Json = base::gojson::Document;

// The document must be an object having every listed member at top level (null counts as
// present; the literal null has no members): "invalid config JSON: %w" or
// "missing required field %q".
base::Result<> requireFields(std::string_view document, const std::vector<std::string>& names);

}  // namespace belmoric::agent_config
