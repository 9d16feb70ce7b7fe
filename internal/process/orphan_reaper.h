#pragma once

#include <sys/types.h>

#include <memory>

#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/base/unique_fd.h"

namespace belmoric::process {

// Makes this process the child subreaper of everything it starts: a descendant whose parent ends
// comes to it instead of to init, so that the process can still find it (and end it) by its
// parent. Those that came are reaped when they end, each by its pid, from a task of its own that
// wakes on SIGCHLD, which its thread takes whatever signal mask the process was started with. A
// pass looks at the process's own children only. It never waits for any child: waitpid(-1) would
// take the exit of a child that its owner waits to reap (own_children.h), and that owner could
// then signal whichever process got the pid next.
//
// Once per process at a time. The SIGCHLD handler, installed on the first start and never
// removed, only writes to a pipe; system calls of other threads that it interrupts are restarted
// or fail with EINTR, which every wait of the agent takes as a reason to wait again.
class OrphanReaper {
 public:
  // Fails when the kernel refuses the attribute, the handler cannot be installed, or a reaper is
  // running already.
  static base::Result<std::unique_ptr<OrphanReaper>> Start();
  // Gives the attribute up (a descendant orphaned afterwards goes to init again), reaps the
  // orphans that have ended by then, and joins the task.
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  OrphanReaper(int wake_fd, base::UniqueFd stop);
  void run();

  const int wake_fd_;
  const base::UniqueFd stop_;
  base::TaskGroup tasks_;
};

// Whether this process is the child subreaper of its descendants.
bool AdoptsOrphans();

// Reaps every ended child of this process that no owner has recorded (own_children.h); how many.
int ReapEndedOrphans();

}  // namespace belmoric::process
