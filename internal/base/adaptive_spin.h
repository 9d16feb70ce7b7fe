#pragma once

#include <atomic>
#include <chrono>

namespace belmoric::base {

// Lets a wait (a receive, an idle worker) poll for a short while before it blocks, while that
// pays off.
//
// A message or job that arrives during the poll is taken without a sleep and a wake-up, which
// would cost its sender a system call (and on a virtual machine an interrupt to another processor)
// for every receiver; a burst to many subscribers goes several times faster for it. Whether to
// poll follows the receiver's last wait: one that ended within the poll time turns polling on, a
// longer one or a time-out turns it off, so that receivers of sparse traffic, or starved of
// processor time, simply block.
//
// The poll is bounded by processor time actually spent, so it reads the real clock; deadlines,
// which are behaviour, stay on the process's monotonic clock.
class AdaptiveSpin {
 public:
  static constexpr std::chrono::microseconds kPollTime{50};

  // Polls `ready` (which must not take the receiver's lock) up to the poll time; true when it
  // came.
  template <class Ready>
  bool Poll(Ready ready) const {
    return PollUntil(std::chrono::steady_clock::now() + kPollTime, ready);
  }

  // As Poll, up to `until`: for a wait that polls on when what it saw was taken by another.
  template <class Ready>
  bool PollUntil(std::chrono::steady_clock::time_point until, Ready ready) const {
    if (!enabled_.load(std::memory_order_relaxed)) return false;
    for (unsigned spin = 1; !ready(); ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (spin % 32 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
    return true;
  }

  // A receive that found nothing queued got its message after `waited`, or none (`got` false).
  void Waited(std::chrono::steady_clock::duration waited, bool got) {
    enabled_.store(got && waited <= kPollTime, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> enabled_{true};
};

}  // namespace belmoric::base
