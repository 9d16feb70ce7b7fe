#include "internal/modules/plugin_runtime/output/dump_directory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/directory_walk.h"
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
  // Below the temporary directory, which every local user may write to, a link or a directory
  // of another user's where the agent's directories go must neither steer the dumps elsewhere
  // nor get a directory made inside one of theirs; and the dump directory itself is never reached
  // through a link.
  auto walked = base::WalkToDirectory(
      path,
      {.make_mode = kDirectoryMode, .only_own_below_shared = true, .follow_last_link = false});
  if (!walked) return base::Fail(walked.error());
  // Listed and written in from here on.
  base::UniqueFd dir(::openat(walked->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::Fail(base::PathError("open", path, errno));

  // Dumps hold whatever a dying plugin printed: the directory is the agent's user's alone.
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
