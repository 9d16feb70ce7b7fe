#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/message.h"

namespace belmoric::bus::socket {

// A fixed-capacity FIFO of messages; the queues of subscribers and pair sockets. Not locked: its
// owner guards it.
class MessageRing {
 public:
  explicit MessageRing(std::size_t capacity) : slots_(capacity) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == slots_.size(); }

  // Callers check full() first.
  void PushBack(Message message) {
    slots_[(head_ + count_) % slots_.size()] = std::move(message);
    ++count_;
  }

  // Callers check empty() first.
  Message PopFront() {
    Message front = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return front;
  }

  // Keeps the messages for which `keep` is true, in order. `keep` runs under the owner's lock:
  // annotate it with that lock. Not analysed: the analysis cannot name the owner's lock here.
  template <class Keep>
  void Filter(Keep keep) BELMORIC_NO_THREAD_SAFETY_ANALYSIS {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      Message& message = slots_[(head_ + i) % slots_.size()];
      if (keep(message.view())) slots_[(head_ + kept++) % slots_.size()] = std::move(message);
    }
    for (std::size_t i = kept; i < count_; ++i)
      slots_[(head_ + i) % slots_.size()] = Message();
    count_ = kept;
  }

  void Clear() {
    Filter([](auto) { return false; });
  }

 private:
  std::vector<Message> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace belmoric::bus::socket
