/*
 * Runs each crew thread through one loop, Member: wait for the turn, look for work without the
 * lock, pass the turn on, then do the work. The flags and counts change under mu_, while
 * turn_open_ lets a polling thread watch without it. Stop or an empty work function sets stopped_,
 * which ends the waiting threads.
 */
#include "internal/modules/signal_relay/relay_crew.h"

#include <chrono>
#include <utility>

namespace belmoric::signal_relay {

RelayCrew::RelayCrew(std::string name, std::size_t max_threads, Turn turn)
    : name_(std::move(name)),
      max_threads_(max_threads < 1 ? 1 : max_threads),
      turn_(std::move(turn)) {}

void RelayCrew::Start() {
  {
    std::lock_guard lock(mu_);
    // A repeated Start, or one after Stop, does nothing.
    if (stopped_ || threads_ > 0) return;
    ++threads_;
  }
  tasks_.Go(name_, [this] { Member(); });
}

void RelayCrew::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    turn_open_.store(true, std::memory_order_release);
  }
  turn_free_.notify_all();
  tasks_.Wait();
}

bool RelayCrew::NeedsThreadLocked() const {
  return idle_ == 0 && threads_ < max_threads_;
}

void RelayCrew::Member() {
  std::unique_lock lock(mu_);
  bool worked = false;
  for (;;) {
    // A polling thread counts as idle too, so no extra thread is started for the turn it is about
    // to take.
    ++idle_;
    const bool poll = worked && turn_taken_ && !polling_;
    const auto started =
        poll ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    if (poll) {
      polling_ = true;
      lock.unlock();
      spin_.Poll([this] { return turn_open_.load(std::memory_order_acquire); });
      lock.lock();
      polling_ = false;
    }
    // The poll is only a hint: another thread may have taken the turn since, so the flags are
    // checked again under the lock.
    turn_free_.wait(lock, [this] { return stopped_ || !turn_taken_; });
    --idle_;
    if (stopped_) break;
    if (poll) spin_.Waited(std::chrono::steady_clock::now() - started, true);
    turn_taken_ = true;
    turn_open_.store(false, std::memory_order_relaxed);
    lock.unlock();
    std::function<void()> work = turn_();
    lock.lock();
    turn_taken_ = false;
    if (!work) {
      stopped_ = true;
      turn_open_.store(true, std::memory_order_release);
      turn_free_.notify_all();
      break;
    }
    turn_open_.store(true, std::memory_order_release);
    const bool start = NeedsThreadLocked();
    // Counted before the lock is released, so that another thread passing its turn can't exceed
    // the limit.
    if (start) ++threads_;
    // A polling thread takes the turn by itself.
    const bool wake = !start && !polling_;
    lock.unlock();
    if (start) {
      tasks_.Go(name_, [this] { Member(); });
    } else if (wake) {
      turn_free_.notify_one();
    }
    work();
    // Frees what the work captured before a wait that may be long.
    work = nullptr;
    worked = true;
    lock.lock();
  }
  --threads_;
}

}  // namespace belmoric::signal_relay
