/*
 * Starts child processes through posix_spawn and copies the parent's environment for callers that
 * want to pass it on. Spawn first rejects descriptor choices that would clash, then has a
 * SpawnSetup record the steps the child takes before its program runs, and last builds the
 * argument and environment arrays. The steps run in the child in the order they were added, so
 * their order in Prepare matters. Nothing is started before SpawnOwnChild runs the callback.
 */
#include "internal/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "internal/base/error.h"
#include "internal/base/os_error.h"
#include "internal/process/own_children.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace belmoric::process {
namespace {

// The file actions and attributes of one spawn, released however the spawn ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  // The destructor releases what the two C objects hold, so a copy would release it twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the errno of the first step that failed.
  int Prepare(const SpawnOptions& options) {
    int rc =
        options.stdin_fd < 0
            ? ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)
            : ::posix_spawn_file_actions_adddup2(&actions_, options.stdin_fd, STDIN_FILENO);
    if (rc) return rc;
    if ((rc = ::posix_spawn_file_actions_adddup2(&actions_, options.stdout_fd, STDOUT_FILENO)))
      return rc;
    if ((rc = ::posix_spawn_file_actions_adddup2(&actions_, options.stderr_fd, STDERR_FILENO)))
      return rc;
    // The program is executed after this step, so a relative `path` is looked up from the new
    // directory.
    if (!options.working_dir.empty() &&
        (rc = ::posix_spawn_file_actions_addchdir_np(&actions_, options.working_dir.c_str())))
      return rc;
    // This has to follow the dup2 steps: a source such as descriptor 7 must still be open when it
    // is copied.
    if ((rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1))) return rc;

    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Each attribute set below counts only when its flag is given here.
    if ((rc = ::posix_spawnattr_setflags(
             &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)))
      return rc;
    // Group 0 stands for the child's own pid.
    if ((rc = ::posix_spawnattr_setpgroup(&attr_, 0))) return rc;
    if ((rc = ::posix_spawnattr_setsigmask(&attr_, &none))) return rc;
    // Handlers fall back to the default at exec by themselves, but ignored signals stay ignored
    // unless they are reset here.
    return ::posix_spawnattr_setsigdefault(&attr_, &all);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A source descriptor from 0 to 2 other than the target itself would be read after an earlier
// step of the spawn had already replaced it.
bool standsForItself(int source, int target) {
  // With stdout_fd = 0, source 0 and target 1 give false; descriptor 5 passes for each target.
  return source < 0 || source > STDERR_FILENO || source == target;
}

// The pointers borrow the strings of `words`, which must outlive the result and stay unchanged;
// the closing null ends the array for exec.
std::vector<char*> pointersTo(const std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (const std::string& word : words)
    pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

base::Result<pid_t> Spawn(const SpawnOptions& options) {
  const int sources[] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (!standsForItself(sources[target], target)) {
      return base::Fail(base::Errorf("fork/exec {}: descriptor {} cannot stand for descriptor {}",
                                     options.path, sources[target], target));
    }
  }

  SpawnSetup setup;
  if (int rc = setup.Prepare(options))
    return base::Fail(base::PathError("fork/exec", options.path, rc));

  const std::vector<std::string> own_argv = {options.path};
  std::vector<char*> argv = pointersTo(options.argv.empty() ? own_argv : options.argv);
  std::vector<char*> envp = pointersTo(options.environment);

  return SpawnOwnChild([&]() -> base::Result<pid_t> {
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno.
    if (int rc = ::posix_spawn(&pid, options.path.c_str(), setup.actions(), setup.attr(),
                               argv.data(), envp.data()))
      return base::Fail(base::PathError("fork/exec", options.path, rc));
    return pid;
  });
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

}  // namespace belmoric::process
