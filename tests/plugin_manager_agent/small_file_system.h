#pragma once

// Directories of the agent on file systems of their own, small enough for a test to fill or
// mounted read-only: tmpfs mounts in a mount namespace of the agent's (a user namespace grants them
// without privileges), seeded with what the directory holds before the agent starts. They go with
// the agent; the test reaches them through /proc/<pid>/root while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/agent_process/agent_process.h"

namespace belmoric::tests::plugin_manager_agent {

struct SmallMount {
  std::filesystem::path dir;
  std::string size = "1m";
  // Seeded with what `dir` holds now; else empty.
  bool seeded = true;
  // Filled before the agent starts.
  bool full = false;
  bool read_only = false;
};

// Whether this machine lets a test mount a tmpfs in a namespace of its own; `scratch` is a
// directory the probe may use.
inline bool SmallMountsPossible(const std::filesystem::path& scratch) {
  const std::filesystem::path probe = scratch / "mount-probe";
  std::filesystem::create_directories(probe);
  const std::string command =
      "unshare --user --map-root-user --mount sh -c 'mount -t tmpfs -o size=64k probe \"$0\"' '" +
      probe.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The launcher (for AgentProcess) that mounts `mounts` and then runs the agent; each seed is a
// copy made now under `scratch`.
inline std::vector<std::string> SmallMountLauncher(const std::vector<SmallMount>& mounts,
                                                   const std::filesystem::path& scratch) {
  std::string script;
  std::vector<std::string> args;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const SmallMount& mount = mounts[i];
    const std::filesystem::path seed = scratch / ("seed-" + std::to_string(i));
    std::filesystem::remove_all(seed);
    std::filesystem::create_directories(seed);
    if (mount.seeded && std::filesystem::exists(mount.dir)) {
      std::filesystem::copy(
          mount.dir, seed,
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    }
    std::filesystem::create_directories(mount.dir);
    const std::string dir = "\"$" + std::to_string(2 * i + 1) + "\"";
    const std::string from = "\"$" + std::to_string(2 * i + 2) + "\"";
    script += "mount -t tmpfs -o size=" + mount.size + " belmoric-small " + dir + " && cp -a " +
              from + "/. " + dir + "/ && ";
    if (mount.full) script += "{ cat /dev/zero > " + dir + "/filler 2>/dev/null; true; } && ";
    if (mount.read_only) script += "mount -o remount,ro " + dir + " && ";
    args.push_back(mount.dir.string());
    args.push_back(seed.string());
  }
  script += "shift " + std::to_string(args.size()) + " && exec \"$@\"";
  std::vector<std::string> launcher = {
      "/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c", script,
      "small-fs"};
  launcher.insert(launcher.end(), args.begin(), args.end());
  return launcher;
}

// `path` as the agent of `run` sees it.
inline std::filesystem::path SeenBy(const AgentProcess& run, const std::filesystem::path& path) {
  return std::filesystem::path("/proc") / std::to_string(run.pid()) / "root" / path.relative_path();
}

// Writes `file` until its file system takes no more bytes.
inline void FillUp(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  const std::string block(64 * 1024, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, "x", 1) > 0) {
  }
  const int full = errno;
  ::close(fd);
  ASSERT_EQ(full, ENOSPC);
}

}  // namespace belmoric::tests::plugin_manager_agent
