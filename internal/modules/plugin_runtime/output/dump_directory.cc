#include "internal/modules/plugin_runtime/output/dump_directory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/base/utf8.h"

namespace belmoric::plugin_runtime {
namespace {

constexpr mode_t kDirectoryMode = 0700;

bool IsFileNameCharacter(char32_t rune) {
  return (rune >= 'a' && rune <= 'z') || (rune >= 'A' && rune <= 'Z') ||
         (rune >= '0' && rune <= '9') || rune == '.' || rune == '_' || rune == '-';
}

base::UniqueFd OpenDirectoryNoFollow(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// mkdir -p with every created directory at exactly 0700, whatever the umask.
base::Result<> MakeDirectories(const std::string& path) {
  std::string prefix;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    prefix = path.substr(0, slash);
    at = slash + 1;
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), kDirectoryMode) != 0) {
      if (errno == EEXIST) continue;
      return base::Fail(base::PathError("mkdir", prefix, errno));
    }
    base::UniqueFd created = OpenDirectoryNoFollow(prefix);
    if (!created.valid() || ::fchmod(created.get(), kDirectoryMode) != 0) {
      return base::Fail(base::PathError("chmod", prefix, errno));
    }
  }
  return {};
}

}  // namespace

std::string crashDumpDir(std::string_view tmpdir, std::string_view log_file_path) {
  if (!log_file_path.empty()) return base::PathJoin(base::PathDir(log_file_path), "crash-dumps");
  return base::PathJoin(tmpdir.empty() ? "/tmp" : tmpdir, "belmoric-agent", "crash-dumps");
}

std::string sanitizeFileComponent(std::string_view name) {
  if (name.empty()) return "plugin";
  std::string out;
  while (!name.empty()) {
    base::DecodedRune decoded = base::DecodeRune(name);
    if (IsFileNameCharacter(decoded.rune)) {
      out += static_cast<char>(decoded.rune);
    } else {
      out += '_';
    }
    name.remove_prefix(decoded.width);
  }
  return out;
}

base::Result<base::UniqueFd> openDumpDirectory(const std::string& path) {
  if (path.empty()) return base::Fail(base::PathError("mkdir", path, ENOENT));
  // Cleaned, so that a trailing slash cannot make the open follow a link.
  const std::string clean = base::PathClean(path);
  if (auto made = MakeDirectories(clean); !made) return base::Fail(made.error());

  // The checks look at what was opened, so a link or directory swapped in after them is never
  // the one written to.
  base::UniqueFd dir = OpenDirectoryNoFollow(clean);
  if (!dir.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (info.st_uid != ::geteuid()) {
    return base::Fail(base::Error(
        fmt::format("crash dump directory {} is owned by uid {}, not by the agent's uid {}", path,
                    info.st_uid, ::geteuid())));
  }
  if ((info.st_mode & 077) != 0) {
    return base::Fail(
        base::Error(fmt::format("crash dump directory {} is open to group or others (mode {:04o})",
                                path, info.st_mode & 07777)));
  }
  return dir;
}

}  // namespace belmoric::plugin_runtime
