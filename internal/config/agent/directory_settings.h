#pragma once

#include "internal/base/result.h"

namespace belmoric::config::agent {

// Refuses a plugin directory, database file or log file that the loaded settings do not give as
// an absolute path: the service runs from the service manager's working directory, and a value
// taken relative to it (or one that is no text at all) would put the plugins, the data or the
// logs wherever that leads, outside the directories the agent locks. The error names the setting,
// its value and the file that set it. An empty database path is none, as it has always been.
base::Result<> CheckDirectorySettings();

}  // namespace belmoric::config::agent
