#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace belmoric::grpc_server {

// The work of a plugin start's one subscription forwarder: arming the subscriptions' receives
// and handing on what they received. Work is taken only while a Receive stream is open, so that
// frames arriving before it wait in the bus's subscriber queues rather than here; the forwarder
// sleeps until there is work it may take, or until Stop.
class ForwardingQueue {
 public:
  using Job = std::function<void()>;

  // From any thread, socket callbacks among them: never blocks for long.
  void Push(Job job) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      jobs_.push_back(std::move(job));
    }
    changed_.notify_one();
  }

  void SetStreamOpen(bool open) {
    {
      std::lock_guard lock(mu_);
      stream_open_ = open;
    }
    changed_.notify_one();
  }

  // Ends Next for good; work not yet taken is dropped.
  void Stop() {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(jobs_);
    }
    changed_.notify_all();
  }

  // The next job, once a stream is open; empty after Stop.
  std::optional<Job> Next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return stopped_ || (stream_open_ && !jobs_.empty()); });
    if (stopped_) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool stream_open_ = false;
  bool stopped_ = false;
};

}  // namespace belmoric::grpc_server
