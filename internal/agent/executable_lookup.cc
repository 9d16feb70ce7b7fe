/*
 * Finds a command by walking a colon-separated search path from left to right: the first absolute
 * entry whose joined path passes the file check wins, and later entries are not tried.
 */
#include "internal/agent/executable_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/file_path.h"

namespace belmoric::agent {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  // A directory can carry execute permission too, hence the regular-file test; stat follows links,
  // so a linked executable counts.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // AT_EACCESS checks with the effective user and group, the ones exec goes by.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::optional<std::string> lookPath(std::string_view name, std::string_view search_path) {
  while (true) {
    const std::size_t colon = search_path.find(':');
    const std::string_view dir = search_path.substr(0, colon);
    if (base::PathIsAbs(dir)) {
      std::string candidate = base::PathJoin(dir, name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::string processSearchPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

}  // namespace belmoric::agent
