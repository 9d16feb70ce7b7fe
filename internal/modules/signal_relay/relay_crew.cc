#include "internal/modules/signal_relay/relay_crew.h"

#include <utility>

namespace belmoric::signal_relay {

RelayCrew::RelayCrew(std::string name, std::size_t max_threads, Turn turn)
    : name_(std::move(name)),
      max_threads_(max_threads < 1 ? 1 : max_threads),
      turn_(std::move(turn)) {}

void RelayCrew::Start() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || threads_ > 0) return;
    ++threads_;
  }
  tasks_.Go(name_, [this] { Member(); });
}

void RelayCrew::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  turn_free_.notify_all();
  tasks_.Wait();
}

bool RelayCrew::NeedsThreadLocked() const {
  return idle_ == 0 && threads_ < max_threads_;
}

void RelayCrew::Member() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    turn_free_.wait(lock, [this] { return stopped_ || !turn_taken_; });
    --idle_;
    if (stopped_) break;
    turn_taken_ = true;
    lock.unlock();
    std::function<void()> work = turn_();
    lock.lock();
    turn_taken_ = false;
    if (!work) {
      stopped_ = true;
      turn_free_.notify_all();
      break;
    }
    const bool start = NeedsThreadLocked();
    if (start) ++threads_;
    lock.unlock();
    if (start) {
      tasks_.Go(name_, [this] { Member(); });
    } else {
      turn_free_.notify_one();
    }
    work();
    work = nullptr;
    lock.lock();
  }
  --threads_;
}

}  // namespace belmoric::signal_relay
