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
  // Stepped with the error code: a range-for's step throws when the directory cannot be read on.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    std::error_code kind_error;
    if (entries->is_directory(kind_error)) names.insert(entries->path().filename().string());
  }
  if (error) return base::Fail(base::PathError("read", plugin_dir, error.value()));
  return names;
}

}  // namespace belmoric::plugin_manager
