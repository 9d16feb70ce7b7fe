#pragma once

#include <string_view>

#include "internal/base/result.h"
#include "internal/config/key_store.h"

namespace belmoric::config::agent {

// Refuses a plugin directory, database file or log file that the loaded settings do not give as
// an absolute path: the service runs from the service manager's working directory, and a value
// taken relative to it (or one that is no text at all) would put the plugins, the data or the
// logs wherever that leads, outside the directories the agent locks. The error names the setting,
// its value and the file that set it. An empty database path is none, as it has always been.
base::Result<> CheckDirectorySettings();

// The same check of one value about to be set for `key` (in any case), as `config set` and
// `update` make it before they save it; any other key passes. The error names the key as given.
base::Result<> CheckDirectoryValue(std::string_view key, const Value& value);

}  // namespace belmoric::config::agent
