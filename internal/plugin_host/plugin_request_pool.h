#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::plugin_host {

// Serves the plugin requests of one RPC stream on at most `workers` threads, with up to
// `queue_capacity` more waiting their turn. Posting never waits, so the stream's receive loop
// keeps reading the plugin's answers however slow the bus is: a request beyond both bounds is
// refused at once and the caller answers it. A worker ends when it finds nothing to do.
//
// mu_ guards the queue, the count of running workers and the closed flag; a worker is started
// under it, so that Close never misses one. Jobs run without it.
class PluginRequestPool {
 public:
  PluginRequestPool(std::string name, std::size_t workers, std::size_t queue_capacity);
  ~PluginRequestPool() { Close(); }
  PluginRequestPool(const PluginRequestPool&) = delete;
  PluginRequestPool& operator=(const PluginRequestPool&) = delete;

  // False, `job` not run, when every worker is busy and the queue is full, or after Close.
  bool TryPost(std::function<void()> job);

  // Takes no more jobs, drops the queued ones and waits for the running ones. Returns how many
  // were dropped; idempotent.
  std::size_t Close();

  std::size_t workers() const { return workers_; }
  std::size_t queue_capacity() const { return queue_capacity_; }

 private:
  void Work(std::function<void()> job);

  const std::string name_;
  const std::size_t workers_;
  const std::size_t queue_capacity_;
  base::Mutex mu_;
  std::deque<std::function<void()>> queued_ BELMORIC_GUARDED_BY(mu_);
  std::size_t running_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::plugin_host
