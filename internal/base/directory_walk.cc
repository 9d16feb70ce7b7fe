#include "internal/base/directory_walk.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/base/own_file.h"

namespace belmoric::base {
namespace {

// As the kernel allows in one path.
constexpr int kMaxLinks = 40;
constexpr int kLookup = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Step {
  UniqueFd fd;
  std::string shown;
  struct stat info;
};

bool OwnOrRoot(uid_t uid) {
  return uid == ::geteuid() || uid == 0;
}

bool GroupOrOthersWrite(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool Sticky(const struct stat& info) {
  return (info.st_mode & S_ISVTX) != 0;
}

// Another user may rename, remove or replace what is in the directory.
bool OthersCanChange(const struct stat& dir) {
  return !OwnOrRoot(dir.st_uid) || (GroupOrOthersWrite(dir) && !Sticky(dir));
}

// Another user may at least add names of their own to the directory.
bool SharedWithOthers(const struct stat& dir) {
  return !OwnOrRoot(dir.st_uid) || GroupOrOthersWrite(dir);
}

// Why `step`, the walk's last directory when `last`, lets users other than the agent's and root
// change what is below it.
std::optional<Error> OpenReason(const Step& step, bool last) {
  if (!OwnOrRoot(step.info.st_uid)) {
    return NotOwnFile(fmt::format("{} is owned by uid {}, not by the agent's user or root",
                                  step.shown, step.info.st_uid));
  }
  if (GroupOrOthersWrite(step.info) && (last || !Sticky(step.info))) {
    return WritableByOthers(step.shown, step.info.st_mode);
  }
  return std::nullopt;
}

// The names of a path, in order; "" and "." left out.
std::deque<std::string> Names(std::string_view path) {
  std::deque<std::string> names;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

std::optional<std::string> ReadLinkAt(int dir, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The refusal of the link `name` in the walk's present directory, if it is one that a user other
// than the agent's and root can have put there or can change.
std::optional<Error> RefusedLink(const std::vector<Step>& walked, const std::string& name,
                                 const std::string& shown) {
  for (const Step& step : walked) {
    if (OthersCanChange(step.info)) {
      return NotOwnFile(
          fmt::format("{} is a symbolic link in a directory that other users can change", shown));
    }
  }
  const Step& parent = walked.back();
  if (!GroupOrOthersWrite(parent.info)) return std::nullopt;
  struct stat link {};
  if (::fstatat(parent.fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError("stat", shown, errno);
  }
  if (OwnOrRoot(link.st_uid)) return std::nullopt;
  return NotOwnFile(fmt::format("{} is a symbolic link of uid {}, not of the agent's user or root",
                                shown, link.st_uid));
}

// Makes the missing directory `name` below `parent` with exactly `mode`, and opens what is then
// there: another process may have made the name meanwhile, and what is opened is judged as any
// other step.
Result<UniqueFd> MakeStep(const Step& parent, const std::string& name, const std::string& shown,
                          mode_t mode) {
  const bool made = ::mkdirat(parent.fd.get(), name.c_str(), mode) == 0;
  if (!made && errno != EEXIST) return Fail(PathError("mkdir", shown, errno));
  UniqueFd dir(::openat(parent.fd.get(), name.c_str(), kLookup));
  if (!made || !dir.valid()) return dir;
  // The file-creation mask may have taken bits; "." below the directory is that directory.
  UniqueFd opened(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (opened.valid() && ::fstat(opened.get(), &info) == 0 && info.st_uid == ::geteuid() &&
      ::fchmod(opened.get(), mode) != 0) {
    return Fail(PathError("chmod", shown, errno));
  }
  return dir;
}

Result<Step> OpenRoot() {
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", "/", errno));
  Step root{std::move(fd), "/", {}};
  if (::fstat(root.fd.get(), &root.info) != 0) return Fail(PathError("stat", "/", errno));
  return root;
}

Result<std::string> Absolute(const std::string& path) {
  if (PathIsAbs(path)) return PathClean(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(PathError("getwd", ".", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return PathJoin(cwd, path);
}

}  // namespace

Result<WalkedDirectory> WalkToDirectory(const std::string& path, const WalkOptions& options) {
  if (path.empty()) return Fail(PathError("open", path, ENOENT));
  if (path.find('\0') != std::string::npos) return Fail(PathError("open", path, EINVAL));
  auto absolute = Absolute(path);
  if (!absolute) return Fail(absolute.error());
  auto root = OpenRoot();
  if (!root) return Fail(root.error());
  std::vector<Step> walked;
  walked.push_back(std::move(*root));
  std::deque<std::string> names = Names(*absolute);
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    // Only a link's target holds these once the path is cleaned: they are taken as realpath
    // takes them, on the directories walked.
    if (name == "..") {
      if (walked.size() > 1) walked.pop_back();
      continue;
    }
    const Step& parent = walked.back();
    const bool last = names.empty();
    const bool strict = options.only_own_below_shared && SharedWithOthers(parent.info);
    const std::string shown = PathJoin(parent.shown, name);
    UniqueFd next(::openat(parent.fd.get(), name.c_str(), kLookup));
    if (!next.valid() && errno == ENOENT && options.make_mode) {
      auto made = MakeStep(parent, name, shown, *options.make_mode);
      if (!made) return Fail(made.error());
      next = std::move(*made);
    }
    if (!next.valid()) {
      const int error = errno;
      if (error != ENOTDIR && error != ELOOP) return Fail(PathError("open", shown, error));
      std::optional<std::string> target = ReadLinkAt(parent.fd.get(), name);
      if (!target || strict || (last && !options.follow_last_link)) {
        return Fail(PathError("open", shown, ENOTDIR));
      }
      if (auto refused = RefusedLink(walked, name, shown)) return Fail(*refused);
      if (++links > kMaxLinks) return Fail(PathError("open", shown, ELOOP));
      std::deque<std::string> linked = Names(*target);
      names.insert(names.begin(), linked.begin(), linked.end());
      if (PathIsAbs(*target)) walked.resize(1);
      continue;
    }
    Step step{std::move(next), shown, {}};
    if (::fstat(step.fd.get(), &step.info) != 0) return Fail(PathError("stat", shown, errno));
    if (strict && step.info.st_uid != ::geteuid()) {
      return Fail(Error(fmt::format(
          "{} is owned by uid {}, not by the agent's uid {}, in a directory others may write to",
          shown, step.info.st_uid, ::geteuid())));
    }
    walked.push_back(std::move(step));
  }
  WalkedDirectory result;
  for (std::size_t i = 0; i < walked.size() && !result.open_to_others; ++i) {
    result.open_to_others = OpenReason(walked[i], i + 1 == walked.size());
  }
  result.fd = std::move(walked.back().fd);
  return result;
}

}  // namespace belmoric::base
