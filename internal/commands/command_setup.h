#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::commands {

// What every configuration command does first: installs the start-up logger on standard error
// and returns the main file to work on, the default one when `path` is empty.
std::string BeginCommand(std::string_view path);

// Loads the settings from the main file (and the override file beside it).
base::Result<> LoadSettings(const std::string& path);

}  // namespace belmoric::commands
