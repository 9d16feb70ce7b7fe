#pragma once

#include <ostream>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::commands {

// Prints "<key>=<value>" for one key of the settings loaded from the main file at `path` (the
// default main file when empty), built-in defaults included.
base::Result<> GetConfig(std::string_view path, std::string_view key, std::ostream& out);

}  // namespace belmoric::commands
