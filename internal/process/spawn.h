#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::process {

// How to start a child. It always gets a process group of its own (so that it and everything it
// starts can be signalled together), an empty signal mask and the default action for every
// signal, whatever the parent set for itself; it inherits descriptors 0 to 2 only, also when a
// library of the parent opened others without close-on-exec.
struct SpawnOptions {
  // The program, used as given: no PATH search.
  std::string path{};
  // The child's whole argument vector, argv[0] included; when empty, argv is just `path`.
  std::vector<std::string> argv{};
  // The child's whole environment ("NAME=value" entries); nothing of the parent's is added.
  std::vector<std::string> environment{};
  // Standard input; below 0 it reads /dev/null.
  int stdin_fd = -1;
  int stdout_fd = STDOUT_FILENO;
  int stderr_fd = STDERR_FILENO;
  // Empty: the parent's working directory.
  std::string working_dir{};
};

// Starts the child and returns its pid, which the caller reaps (and then forgets, see
// own_children.h; WaitForExit does both). The descriptors named in
// `options` stay the caller's. A descriptor from 0 to 2 can only stand for itself, as the child's
// copies of the standard descriptors are replaced one after the other. Errors read
// "fork/exec <path>: <reason>".
base::Result<pid_t> Spawn(const SpawnOptions& options);

// The parent's own environment, for a child that is to run with it.
std::vector<std::string> CurrentEnvironment();

}  // namespace belmoric::process
