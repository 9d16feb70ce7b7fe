#pragma once

#include <functional>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"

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
  base::Mutex mu_;
  bool running_ BELMORIC_GUARDED_BY(mu_) = false;
  bool waiting_ BELMORIC_GUARDED_BY(mu_) = false;
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::scheduler
