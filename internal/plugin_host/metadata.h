#pragma once

#include <google/protobuf/map.h>

#include <string>
#include <string_view>

#include "internal/core/rpc_handler.h"

namespace belmoric::plugin_host {

// What a plugin's metadata becomes before it reaches the bus: a copy without the keys reserved
// for the agent ("__" and more), with "__source" set to the plugin's own identity. Every
// discarded key is reported on the process default logger. `metadata` may be null (none sent).
core::Metadata sanitizeMetadata(const std::string& plugin_id, const std::string& plugin_name,
                                const google::protobuf::Map<std::string, std::string>* metadata);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace belmoric::plugin_host
