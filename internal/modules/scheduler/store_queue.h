#pragma once

#include <cstdint>
#include <functional>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::scheduler {

// The one writer of the stored state: runs a store of the latest state on a task of its own, at
// most one at a time. A request while a store is in flight leaves one store waiting, which builds
// its state only when it starts, so a slow store never piles up tasks and, the database answering
// each store before the next is sent, an older state never lands after a newer one.
class StoreQueue {
 public:
  explicit StoreQueue(std::function<void()> store) : store_(std::move(store)) {}
  ~StoreQueue() { Close(); }
  StoreQueue(const StoreQueue&) = delete;
  StoreQueue& operator=(const StoreQueue&) = delete;

  // Starts a store, or leaves one waiting behind the one in flight; does nothing once closed.
  void Request() BELMORIC_EXCLUDES(mu_);
  // Request, then waits until a store that began after it has ended, or until Close.
  void RequestAndWait() BELMORIC_EXCLUDES(mu_);
  // Drops the waiting store and joins the one in flight; later requests do nothing.
  void Close() BELMORIC_EXCLUDES(mu_);

 private:
  void RequestLocked() BELMORIC_REQUIRES(mu_);
  void Run() BELMORIC_EXCLUDES(mu_);

  const std::function<void()> store_;
  base::Mutex mu_;
  base::CondVar ended_;
  bool running_ BELMORIC_GUARDED_BY(mu_) = false;
  bool waiting_ BELMORIC_GUARDED_BY(mu_) = false;
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
  // Stores begun and ended so far.
  std::uint64_t begun_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::uint64_t finished_ BELMORIC_GUARDED_BY(mu_) = 0;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::scheduler
