#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/key_store.h"

namespace belmoric::commands {

// Sets every "key=value" argument, in the order given, and writes the keys into the main file
// at `path` (the default main file when empty). Every argument is checked before any file is
// read; a list-only setting (config/list_settings.h) is refused, since the main file holds text.
base::Result<> UpdateMultipleConfig(std::string_view path, const std::vector<std::string>& args,
                                    std::ostream& out);

// UpdateMultipleConfig with the one argument "<key>=<value>".
base::Result<> SetConfig(std::string_view path, std::string_view key, std::string_view value,
                         std::ostream& out);

// Removes a key from the settings and its lines from the main file.
base::Result<> DeleteConfig(std::string_view path, std::string_view key, std::ostream& out);

// A value as typed on the command line: "true"/"false", a 64-bit decimal integer, a
// floating-point number, else the text itself.
config::Value convertValue(std::string_view text);

}  // namespace belmoric::commands
