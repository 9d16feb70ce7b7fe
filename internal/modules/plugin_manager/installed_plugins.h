#pragma once

#include <set>
#include <string>

#include "internal/base/result.h"

namespace belmoric::plugin_manager {

// The names of the plugins present in the installed store: every directory directly under
// `plugin_dir`, complete or not. Fails when the store cannot be listed.
base::Result<std::set<std::string>> listInstalledPlugins(const std::string& plugin_dir);

}  // namespace belmoric::plugin_manager
