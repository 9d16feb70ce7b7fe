/*
 * Keeps one process-wide table of started but unreaped children with their start times, so that
 * orphans can be told from them. A spawn raises a count, starts the child unlocked, then records
 * it and lowers the count; while the count is above zero, forEachUnrecorded refuses to act. Each
 * forget and each finished spawn then writes a byte to a descriptor, so a refused caller can wait
 * for it and look again.
 */
#include "internal/process/own_children.h"

#include <unistd.h>

#include <atomic>
#include <map>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/process/process_stat.h"

namespace belmoric::process {
namespace {

// mu_ is held only for the record's own steps, never across a spawn or a look at /proc.
class OwnChildRecord {
 public:
  base::Result<pid_t> spawn(const std::function<base::Result<pid_t>()>& start) {
    {
      base::MutexLock lock(mu_);
      ++spawning_;
    }
    auto pid = start();
    std::uint64_t start_time = 0;
    if (pid) {
      // Unreaped, so the entry is the child's own.
      if (auto stat = ReadProcessStat(*pid)) start_time = stat->start_time;
    }
    {
      base::MutexLock lock(mu_);
      // Lowered and recorded under one lock hold: with a gap between the two, forEachUnrecorded
      // could see a zero count and take the new child for an orphan.
      --spawning_;
      if (pid) children_[*pid] = start_time;
    }
    // A failed start wakes too, since its count alone may have made forEachUnrecorded return
    // false.
    wake();
    return pid;
  }

  void forget(pid_t pid) {
    {
      base::MutexLock lock(mu_);
      children_.erase(pid);
    }
    wake();
  }

  std::vector<OwnChild> list() const {
    base::MutexLock lock(mu_);
    std::vector<OwnChild> children;
    children.reserve(children_.size());
    for (const auto& [pid, start_time] : children_)
      children.push_back({pid, start_time});
    return children;
  }

  std::uint64_t startTime(pid_t pid) const {
    base::MutexLock lock(mu_);
    auto found = children_.find(pid);
    return found == children_.end() ? 0 : found->second;
  }

  bool forEachUnrecorded(const std::vector<pid_t>& pids,
                         const std::function<void(pid_t)>& act) const {
    // Held through every act, so no pid is recorded or forgotten between check and act; an act
    // that calls into the record would ask for mu_ while this thread holds it.
    base::MutexLock lock(mu_);
    if (spawning_ > 0) return false;
    for (const pid_t pid : pids) {
      if (!children_.contains(pid)) act(pid);
    }
    return true;
  }

  void wakeOnChange(int fd) { wake_.store(fd); }

 private:
  void wake() {
    if (const int fd = wake_.load(); fd >= 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
  }

  mutable base::Mutex mu_;
  std::map<pid_t, std::uint64_t> children_ BELMORIC_GUARDED_BY(mu_);
  // Spawns between their start and the record of their child.
  int spawning_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::atomic<int> wake_{-1};
};

OwnChildRecord& record() {
  // Never deleted, so it stays usable for code that still runs during process exit.
  static OwnChildRecord* const instance = new OwnChildRecord();
  return *instance;
}

}  // namespace

base::Result<pid_t> SpawnOwnChild(const std::function<base::Result<pid_t>()>& spawn) {
  return record().spawn(spawn);
}

void ForgetReapedChild(pid_t pid) {
  record().forget(pid);
}

std::vector<OwnChild> OwnChildren() {
  return record().list();
}

std::uint64_t OwnChildStartTime(pid_t pid) {
  return record().startTime(pid);
}

bool ForEachUnrecorded(const std::vector<pid_t>& pids, const std::function<void(pid_t)>& act) {
  return record().forEachUnrecorded(pids, act);
}

void WakeOnRecordChange(int fd) {
  record().wakeOnChange(fd);
}

}  // namespace belmoric::process
