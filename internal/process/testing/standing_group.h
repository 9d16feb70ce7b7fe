#pragma once

#include <sys/types.h>

#include <string>

#include "internal/process/process_stat.h"

namespace belmoric::process::testing {

// A shell script run in a process group of its own, which it leads: a group that no agent of the
// test started, as an earlier agent's plugin or another program of the machine would be. Ready
// once the script has written "ready" on its standard output (its helpers started by then); the
// whole group is killed and its leader reaped when this ends. Throws when it cannot be started.
class StandingGroup {
 public:
  explicit StandingGroup(const std::string& script);
  ~StandingGroup();
  StandingGroup(const StandingGroup&) = delete;
  StandingGroup& operator=(const StandingGroup&) = delete;

  pid_t pid() const { return pid_; }
  // The leader as it was once ready: its start time and session name the group truly.
  const ProcessStat& stat() const { return stat_; }
  // The leader has not ended: a process reaped by nobody but killed shows as a zombie.
  bool Alive() const;

 private:
  pid_t pid_ = -1;
  ProcessStat stat_;
};

}  // namespace belmoric::process::testing
