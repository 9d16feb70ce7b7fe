#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_runtime/settings.h"

namespace belmoric::plugin_runtime {

// One installed version resolved for a launch.
struct PluginFileInfo {
  std::string Name;
  std::string Version;
  std::string Dir;
  std::string Entrypoint;
  std::vector<std::string> Requires;
};

// The installed versions of the plugin store below the loaded plugin directory. Holds no state of
// its own.
class PluginVersions {
 public:
  PluginVersions(const RuntimeSettings& settings, const logging::Logger& logger)
      : settings_(settings), logger_(logger) {}

  // The requested version, or the active one when `requested` is empty, falling back to the
  // newest complete one.
  base::Result<PluginFileInfo> resolvePluginVersion(const std::string& name,
                                                    const std::string& requested) const;
  // The complete versions with a readable manifest, newest first.
  base::Result<std::vector<PluginFileInfo>> findPluginVersions(const std::string& name) const;

 private:
  // Logs why a plugin directory holds nothing startable.
  void logPluginDirDiagnostic(const std::string& name, const std::string& dir) const;

  const RuntimeSettings& settings_;
  const logging::Logger& logger_;
};

// A name, version or pointer text that would leave its directory when joined into a path: empty,
// ".", "..", or holding "/" or NUL.
bool unsafePathElement(std::string_view element);

}  // namespace belmoric::plugin_runtime
