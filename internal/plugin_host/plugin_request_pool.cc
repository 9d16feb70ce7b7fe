#include "internal/plugin_host/plugin_request_pool.h"

#include <utility>

namespace belmoric::plugin_host {

PluginRequestPool::PluginRequestPool(std::string name, std::size_t workers,
                                     std::size_t queue_capacity)
    : name_(std::move(name)),
      workers_(workers == 0 ? 1 : workers),
      queue_capacity_(queue_capacity) {}

bool PluginRequestPool::TryPost(std::function<void()> job) {
  base::MutexLock lock(mu_);
  if (closed_) return false;
  if (running_ >= workers_) {
    if (queued_.size() >= queue_capacity_) return false;
    queued_.push_back(std::move(job));
    return true;
  }
  ++running_;
  // A new worker starts with its first job in hand, so the queue only holds jobs that wait for
  // a worker.
  tasks_.Go(name_, [this, job = std::move(job)]() mutable { Work(std::move(job)); });
  return true;
}

void PluginRequestPool::Work(std::function<void()> job) {
  for (;;) {
    base::RunGuarded(name_, job);
    job = nullptr;
    base::MutexLock lock(mu_);
    if (queued_.empty() || closed_) {
      --running_;
      return;
    }
    job = std::move(queued_.front());
    queued_.pop_front();
  }
}

std::size_t PluginRequestPool::Close() {
  std::deque<std::function<void()>> dropped;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    dropped.swap(queued_);
  }
  // What the dropped requests hold goes now, not once the running ones are done.
  const std::size_t count = dropped.size();
  dropped.clear();
  tasks_.Wait();
  return count;
}

}  // namespace belmoric::plugin_host
