/*
 * Wraps the POSIX file calls behind results whose errors carry the operation, the path and the
 * errno text. Paths are made absolute and files opened or measured here, text is cut into lines,
 * and directories and whole files are written. The functions share no state, so they can be called
 * in any order.
 */
#include "internal/config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/file_path.h"
#include "internal/base/os_error.h"

namespace belmoric::config {
namespace {

constexpr std::size_t kMaxLineWithEnd = 65536;

}  // namespace

base::Result<std::string> WorkingDirectory() {
  std::string buffer(4096, '\0');
  // ERANGE means only that the buffer is too short, so it grows from 4096 to 8192 bytes and so on;
  // any other errno ends the search.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(base::PathError("getwd", ".", errno));
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

base::Result<std::string> AbsolutePath(std::string_view path) {
  // An absolute path never asks for the working directory, so it still resolves when that
  // directory cannot be read.
  if (path.starts_with('/')) return base::PathClean(path);
  auto cwd = WorkingDirectory();
  if (!cwd) {
    return base::Fail(base::Wrapf(cwd.error(), "failed to get absolute path for '{}'", path));
  }
  return base::PathJoin(*cwd, path);
}

base::Result<OpenedFile> OpenForReading(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  // Asking the open descriptor, not the path, ties the bits to the file actually opened, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return OpenedFile{std::move(fd), static_cast<mode_t>(st.st_mode & 0777)};
}

base::Result<mode_t> PermissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return static_cast<mode_t>(st.st_mode & 0777);
}

// The lines are views into `text`, which must outlive them. Empty text gives no lines, and "a\n\n"
// gives "a" and "".
base::Result<std::vector<std::string_view>> ScanLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    ++number;
    std::size_t end = text.find('\n', start);
    std::size_t stop = end == std::string_view::npos ? text.size() : end;
    // The line end counts even for a last line without one.
    if (stop - start + 1 > kMaxLineWithEnd) {
      return base::Fail(base::Errorf("line {} is longer than {} bytes", number, kMaxLineWithEnd));
    }
    std::string_view line = text.substr(start, stop - start);
    // Dropped after the length check, so the carriage return counts towards the limit.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

base::Result<> MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = base::PathDir(dir);
  // The recursion ends at the first existing ancestor, or where a path is its own parent, as the
  // root is.
  if (parent != dir) {
    if (auto made = MakeDirectories(parent, mode); !made) return made;
  }
  // EEXIST is accepted because another process may have made the directory since the check above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Fail(base::PathError("mkdir", dir, errno));
  }
  return {};
}

base::Result<> ReplaceFile(const std::string& target, std::string_view data, mode_t mode,
                           const base::ReplaceMessages& messages) {
  // The temporary name is the target's plus a suffix, which keeps both in one directory, as a
  // single rename needs; the process id keeps two processes from sharing it.
  return base::ReplaceFile(target, fmt::format("{}.tmp.{}", target, ::getpid()), data, mode,
                           messages);
}

}  // namespace belmoric::config
