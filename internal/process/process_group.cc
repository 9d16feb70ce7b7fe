#include "internal/process/process_group.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "internal/base/mono_clock.h"
#include "internal/base/unique_fd.h"

namespace belmoric::process {
namespace {

// Readable once the process's monotonic clock reaches the deadline.
class DeadlineFd {
 public:
  explicit DeadlineFd(base::MonoClock::time_point deadline)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid() || deadline == base::MonoClock::time_point::max()) return;
    timer_ = base::Monotonic().ScheduleAt(deadline, [fd = fd_.get()] {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
    });
  }
  ~DeadlineFd() {
    if (timer_ != 0) base::Monotonic().Cancel(timer_);
  }
  DeadlineFd(const DeadlineFd&) = delete;
  DeadlineFd& operator=(const DeadlineFd&) = delete;

  // Without an eventfd the wait cannot be bounded: it is not waited at all.
  bool usable() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::uint64_t timer_ = 0;
};

class ProcessEnder {
 public:
  explicit ProcessEnder(const ListingTest& selects) : selects_(selects) {}

  // Sends `sig` to every live member that has not had it yet; how many got it.
  std::size_t signalAll(int sig) {
    std::size_t sent = 0;
    const std::vector<ProcessStat> listing = ListProcesses();
    const ProcessTest selects = selects_(listing);
    for (const ProcessStat& listed : listing) {
      if (listed.ended() || listed.pid == self_ || !selects(listed)) continue;
      auto known = std::find_if(members_.begin(), members_.end(), [&](const Member& member) {
        return member.pid == listed.pid && member.start_time == listed.start_time;
      });
      if (known != members_.end()) {
        if (known->last_signal != sig && send(known->pidfd.get(), sig)) {
          known->last_signal = sig;
          ++sent;
        }
        continue;
      }
      Member member{listed.pid, listed.start_time, openChecked(listed, selects), sig};
      if (member.pidfd.valid() && send(member.pidfd.get(), sig)) {
        members_.push_back(std::move(member));
        ++sent;
      }
    }
    return sent;
  }

  // Waits until every member has ended, sending `sig` to those found when looking again; true
  // once none is left, false when `deadline` came first. `sent` counts the newly found.
  bool awaitEnd(base::MonoClock::time_point deadline, int sig, std::size_t& sent) {
    const DeadlineFd timer(deadline);
    if (!timer.usable()) return members_.empty();
    std::vector<pollfd> fds;
    while (true) {
      if (members_.empty()) {
        sent += signalAll(sig);
        if (members_.empty()) return true;
      }
      fds.assign(1, pollfd{timer.fd(), POLLIN, 0});
      for (const Member& member : members_)
        fds.push_back({member.pidfd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (std::size_t i = fds.size() - 1; i >= 1; --i) {
        if (fds[i].revents != 0) members_.erase(members_.begin() + static_cast<long>(i - 1));
      }
      if (fds[0].revents == 0) continue;
      // Out of time: what was forked since the last look gets the signal all the same.
      if (members_.empty()) sent += signalAll(sig);
      return members_.empty();
    }
  }

  std::size_t left() const { return members_.size(); }

 private:
  struct Member {
    pid_t pid;
    std::uint64_t start_time;
    base::UniqueFd pidfd;
    int last_signal;
  };

  // A pidfd of the listed process, or none when the pid has meanwhile ended or passed to another
  // process: the entry read after the open must still be the listed one.
  static base::UniqueFd openChecked(const ProcessStat& listed, const ProcessTest& selects) {
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, listed.pid, 0)));
    if (!pidfd.valid()) return {};
    auto now = ReadProcessStat(listed.pid);
    if (!now || now->start_time != listed.start_time || now->ended() || !selects(*now)) return {};
    return pidfd;
  }

  static bool send(int pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
  }

  const pid_t self_ = ::getpid();
  const ListingTest& selects_;
  std::vector<Member> members_;
};

}  // namespace

GroupEnding EndProcesses(const ProcessTest& selects, const GroupEndTimes& times) {
  return EndProcesses([&selects](const std::vector<ProcessStat>&) { return selects; }, times);
}

GroupEnding EndProcesses(const ListingTest& selects, const GroupEndTimes& times) {
  GroupEnding ending;
  ProcessEnder group(selects);
  ending.terminated = group.signalAll(SIGTERM);
  if (ending.terminated == 0) return ending;
  if (group.awaitEnd(base::Monotonic().After(times.grace), SIGTERM, ending.terminated))
    return ending;
  ending.killed = group.signalAll(SIGKILL);
  if (!group.awaitEnd(base::Monotonic().After(times.kill_wait), SIGKILL, ending.killed))
    ending.survivors = group.left();
  return ending;
}

GroupEnding EndProcessGroup(pid_t pgid, const ProcessTest& belongs, const GroupEndTimes& times) {
  return EndProcesses(
      [pgid, &belongs](const ProcessStat& stat) { return stat.pgid == pgid && belongs(stat); },
      times);
}

}  // namespace belmoric::process
