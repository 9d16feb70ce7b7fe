#include "internal/process/own_children.h"

#include <unistd.h>

#include <atomic>
#include <map>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/process/process_stat.h"

namespace belmoric::process {
namespace {

class OwnChildRecord {
 public:
  base::Result<pid_t> spawn(const std::function<base::Result<pid_t>()>& start) {
    base::MutexLock lock(mu_);
    auto pid = start();
    if (!pid) return pid;
    // Unreaped, so the entry is the child's own.
    auto stat = ReadProcessStat(*pid);
    children_[*pid] = stat ? stat->start_time : 0;
    return pid;
  }

  void forget(pid_t pid) {
    {
      base::MutexLock lock(mu_);
      children_.erase(pid);
    }
    if (const int fd = wake_.load(); fd >= 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
  }

  std::vector<OwnChild> list() const {
    base::MutexLock lock(mu_);
    std::vector<OwnChild> children;
    for (const auto& [pid, start_time] : children_)
      children.push_back({pid, start_time});
    return children;
  }

  void withOwn(const std::function<void(const std::set<pid_t>&)>& reap) const {
    base::MutexLock lock(mu_);
    std::set<pid_t> own;
    for (const auto& [pid, start_time] : children_)
      own.insert(pid);
    reap(own);
  }

  void wakeOnForget(int fd) { wake_.store(fd); }

 private:
  mutable base::Mutex mu_;
  std::map<pid_t, std::uint64_t> children_ BELMORIC_GUARDED_BY(mu_);
  std::atomic<int> wake_{-1};
};

OwnChildRecord& record() {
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

void WithOwnChildren(const std::function<void(const std::set<pid_t>& own)>& reap) {
  record().withOwn(reap);
}

void WakeOnForget(int fd) {
  record().wakeOnForget(fd);
}

}  // namespace belmoric::process
