/*
 * Runs a shell script as the leader of its own process group, holding the constructor until the
 * script reports ready, and uses the leader's pid as the group's id to kill it.
 */
#include "internal/process/testing/standing_group.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "internal/process/child_exit.h"
#include "internal/process/piped_child.h"

namespace belmoric::process::testing {

StandingGroup::StandingGroup(const std::string& script) {
  auto child = SpawnPiped(
      {.path = "/bin/sh", .argv = {"sh", "-c", script}, .environment = CurrentEnvironment()},
      {.out = true});
  if (!child) throw std::runtime_error(child.error().Message());
  pid_ = child->pid;
  char ready[6];
  // A script that ends without writing gives 0 here. The group is killed at this point because no
  // destructor runs after a constructor throws.
  if (::read(child->stdout_read.get(), ready, sizeof ready) != sizeof ready) {
    ::killpg(pid_, SIGKILL);
    (void)WaitForExit(pid_);
    throw std::runtime_error("the group's leader did not get ready");
  }
  auto stat = ReadProcessStat(pid_);
  if (!stat) throw std::runtime_error(stat.error().Message());
  stat_ = *stat;
}

StandingGroup::~StandingGroup() {
  ::killpg(pid_, SIGKILL);
  (void)WaitForExit(pid_);
}

bool StandingGroup::Alive() const {
  auto stat = ReadProcessStat(pid_);
  return stat && !stat->ended() && stat->state != 'Z';
}

}  // namespace belmoric::process::testing
