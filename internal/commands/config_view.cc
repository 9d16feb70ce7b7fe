/*
 * Looks one key up in the settings store and prints it, once BeginCommand has settled which file
 * to use and LoadSettings has filled the store; an unknown key is an error and prints nothing.
 */
#include "internal/commands/config_view.h"

#include "internal/base/format_v.h"
#include "internal/commands/command_setup.h"
#include "internal/config/config.h"

namespace belmoric::commands {

base::Result<> GetConfig(std::string_view path, std::string_view key, std::ostream& out) {
  const std::string used = BeginCommand(path);
  if (auto loaded = LoadSettings(used); !loaded) return loaded;
  std::optional<config::Value> value = config::Get(key);
  if (!value) return base::Fail(base::Errorf("configuration key '{}' not found", key));
  out << key << '=' << base::FormatV(*value) << '\n';
  return {};
}

}  // namespace belmoric::commands
