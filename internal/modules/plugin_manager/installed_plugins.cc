#include "internal/modules/plugin_manager/installed_plugins.h"

#include <filesystem>
#include <system_error>

#include "internal/base/os_error.h"

namespace belmoric::plugin_manager {

base::Result<std::set<std::string>> listInstalledPlugins(const std::string& plugin_dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator entries(plugin_dir, error);
  if (error) return base::Fail(base::PathError("open", plugin_dir, error.value()));
  std::set<std::string> names;
  for (const fs::directory_entry& entry : entries) {
    std::error_code kind_error;
    if (entry.is_directory(kind_error)) names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace belmoric::plugin_manager
