#include "internal/commands/command_setup.h"

#include "internal/config/config.h"
#include "internal/logging/setup.h"

namespace belmoric::commands {

std::string BeginCommand(std::string_view path) {
  logging::SetupBootstrapLogging();
  return path.empty() ? config::DefaultConfigPath() : std::string(path);
}

base::Result<> LoadSettings(const std::string& path) {
  if (auto loaded = config::Load(path); !loaded) {
    return base::Fail(base::Wrap(loaded.error(), "failed to load config"));
  }
  return {};
}

}  // namespace belmoric::commands
