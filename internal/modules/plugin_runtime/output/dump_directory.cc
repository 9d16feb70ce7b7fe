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

// A directory that a user other than the agent's could change: writable by its group or by
// others (sticky or not), or owned by someone other than the agent's user and root. What is
// below it may be a link or a directory that user made.
bool OthersMayWrite(const struct stat& dir) {
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (dir.st_uid != ::geteuid() && dir.st_uid != 0);
}

// One step of the walk: `name` below the open directory `parent`, created 0700 when missing.
// Below a directory others may write, the step never follows a link and takes only a directory of
// the agent's own user; elsewhere it follows links (only the owner of that directory could have
// made them) unless `last`: the dump directory itself is never reached through a link. Opened
// for looking up names only, so that directories the agent may search but not list can be
// passed.
base::Result<base::UniqueFd> OpenStep(int parent, const std::string& name, const std::string& shown,
                                      bool last) {
  struct stat parent_info {};
  if (::fstat(parent, &parent_info) != 0) return base::Fail(base::PathError("stat", shown, errno));
  const bool guarded = OthersMayWrite(parent_info);
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (guarded || last ? O_NOFOLLOW : 0);
  base::UniqueFd dir(::openat(parent, name.c_str(), flags));
  if (!dir.valid() && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", shown, errno));
    }
    // Another process may have made the name meanwhile: what is opened is checked below.
    dir = base::UniqueFd(::openat(parent, name.c_str(), flags));
    // The umask may have taken bits; "." below the opened directory is that directory.
    base::UniqueFd made(dir.valid() ? ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                    : -1);
    struct stat info {};
    if (made.valid() && ::fstat(made.get(), &info) == 0 && info.st_uid == ::geteuid() &&
        ::fchmod(made.get(), kDirectoryMode) != 0) {
      return base::Fail(base::PathError("chmod", shown, errno));
    }
  }
  if (!dir.valid()) {
    // A link where none is followed reads as "not a directory".
    return base::Fail(base::PathError("open", shown, errno == ELOOP ? ENOTDIR : errno));
  }
  if (guarded) {
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return base::Fail(base::PathError("stat", shown, errno));
    if (info.st_uid != ::geteuid()) {
      return base::Fail(base::Error(fmt::format(
          "crash dump path {} is owned by uid {}, not by the agent's uid {}, in a directory "
          "others may write to",
          shown, info.st_uid, ::geteuid())));
    }
  }
  return dir;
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
  const bool absolute = clean.starts_with('/');

  // Component by component from the root (or the working directory), each opened below the one
  // before: no name is looked up twice, so a link or directory swapped in after a check is never
  // the one used.
  base::UniqueFd dir(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::Fail(base::PathError("open", absolute ? "/" : ".", errno));
  std::string shown = absolute ? "/" : ".";
  std::size_t at = 0;
  while (at < clean.size()) {
    std::size_t slash = clean.find('/', at);
    if (slash == std::string::npos) slash = clean.size();
    const std::string name = clean.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    shown = base::PathJoin(shown, name);
    auto next = OpenStep(dir.get(), name, shown, /*last=*/at >= clean.size());
    if (!next) return base::Fail(next.error());
    dir = std::move(*next);
  }
  // Listed and written in from here on.
  dir = base::UniqueFd(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
