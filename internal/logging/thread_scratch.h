#pragma once

#include <optional>

namespace belmoric::logging {

// The calling thread's own object of type T for the hot path of a record, taken for the length of
// one record and handed back with T::Reset(), so that its buffers keep their capacity and a record
// of the usual size allocates nothing. A nested use on the same thread (a value computed on demand
// that logs) and a use during the thread's exit, after its object was destroyed, get a fresh
// object of their own instead.
template <class T>
class ThreadScratch {
 public:
  ThreadScratch() {
    if (!Destroyed()) {
      Holder& held = Held();
      if (!held.busy) {
        held.busy = true;
        object_ = &held.object;
        return;
      }
    }
    object_ = &own_.emplace();
  }
  ~ThreadScratch() {
    if (own_) return;
    object_->Reset();
    Held().busy = false;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }

 private:
  struct Holder {
    ~Holder() { Destroyed() = true; }
    T object;
    bool busy = false;
  };
  static Holder& Held() {
    thread_local Holder holder;
    return holder;
  }
  // Trivially destructible, so still readable after the holder is gone.
  static bool& Destroyed() {
    thread_local bool destroyed = false;
    return destroyed;
  }

  T* object_;
  std::optional<T> own_;
};

}  // namespace belmoric::logging
