#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "internal/base/adaptive_spin.h"
#include "internal/base/task_group.h"

namespace belmoric::signal_relay {

// Threads that take turns at one source of work. The thread whose turn it is looks for work;
// once it has some it passes the turn on to an idle thread, starting one when none is idle, and
// does the work itself. Work thus runs on the thread that found it, with no hand-over between
// threads on its way, while the next piece is looked for meanwhile. Threads stay, asleep, for
// later turns.
//
// Passing the turn to a sleeping thread costs a wake-up, which on a virtual machine takes longer
// than relaying a signal, and it would be paid before the work. So a thread done with its work
// first polls a short while for the turn (one such thread at a time, and only while turns come
// soon enough for it to pay off); a turn passed during the poll needs no wake-up.
class RelayCrew {
 public:
  // Runs while its thread holds the turn: returns the work found, or an empty function once
  // there is none to look for any more, which ends the crew.
  using Turn = std::function<std::function<void()>()>;

  // At most `max_threads` threads: the one at its turn and those at their work.
  RelayCrew(std::string name, std::size_t max_threads, Turn turn);
  ~RelayCrew() { Stop(); }
  RelayCrew(const RelayCrew&) = delete;
  RelayCrew& operator=(const RelayCrew&) = delete;

  // Starts the first thread, which takes the first turn.
  void Start();
  // No turn begins after it; the idle threads end at once, the others once their turn or work is
  // done (a turn in progress must end by itself), and all are joined. Idempotent.
  void Stop();

 private:
  void Member();
  // A thread for the next turn, unless one is idle or there are as many as allowed.
  bool NeedsThreadLocked() const;

  const std::string name_;
  const std::size_t max_threads_;
  const Turn turn_;
  std::mutex mu_;
  std::condition_variable turn_free_;
  bool turn_taken_ = false;
  // turn_taken_ and stopped_ for the polling thread, which reads them without the lock.
  std::atomic<bool> turn_open_{false};
  // A thread polls for the turn; a turn passed meanwhile is taken by it without a wake-up.
  bool polling_ = false;
  base::AdaptiveSpin spin_;
  bool stopped_ = false;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::signal_relay
