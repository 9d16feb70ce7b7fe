#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "internal/bus/socket/message.h"

namespace belmoric::bus::socket {

// A fixed-capacity FIFO of messages; the queues of subscribers and pair sockets. Not locked: its
// owner declares it guarded by its own lock, and the analysis checks every call on it.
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

  void Clear() {
    while (!empty())
      PopFront();
  }

 private:
  std::vector<Message> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace belmoric::bus::socket
