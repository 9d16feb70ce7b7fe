#pragma once

#include <functional>
#include <mutex>

#include "internal/base/task_group.h"

namespace belmoric::scheduler {

// Runs a store of the latest state on a task of its own, at most one at a time: a request while a
// store is in flight leaves one store waiting, which builds its state only when it starts, so a
// slow store never piles up tasks and an older snapshot never lands after a newer one.
class StoreQueue {
 public:
  explicit StoreQueue(std::function<void()> store) : store_(std::move(store)) {}
  ~StoreQueue() { Close(); }
  StoreQueue(const StoreQueue&) = delete;
  StoreQueue& operator=(const StoreQueue&) = delete;

  // Starts a store, or leaves one waiting behind the one in flight; does nothing once closed.
  void Request();
  // Drops the waiting store and joins the one in flight; later requests do nothing.
  void Close();

 private:
  void Run();

  const std::function<void()> store_;
  std::mutex mu_;
  bool running_ = false;
  bool waiting_ = false;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::scheduler
