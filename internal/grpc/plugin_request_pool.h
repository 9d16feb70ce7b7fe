#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "internal/base/task_group.h"

namespace belmoric::grpc_server {

// Serves the plugin requests of one RPC stream on at most `workers` threads, with up to
// `queue_capacity` more waiting their turn. Posting never waits, so the stream's receive loop
// keeps reading the plugin's answers however slow the bus is: a request beyond both bounds is
// refused at once and the caller answers it. A worker ends when it finds nothing to do.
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
  std::mutex mu_;
  std::deque<std::function<void()>> queued_;
  std::size_t running_ = 0;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::grpc_server
