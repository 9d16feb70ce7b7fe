#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/bus/socket/frame_buffers.h"

namespace belmoric::bus::socket {

// One message: immutable bytes shared between every receiver of a fan-out, so that a publication
// to many subscribers stores its frame once. A receiver that wants to change what it got takes
// its own copy (ToString) or, when it holds the last reference, the bytes themselves (Release).
//
// A message may keep its bytes in two parts, a head and a tail: a sender that has the tail in a
// buffer of its own (a request's or a reply's payload) moves it in, and a receiver that knows the
// layout reads the tail, or takes it when it holds the last reference, without a copy. Whoever
// reads the bytes whole gets head and tail joined, built once on first use.
class Message {
 public:
  Message() = default;
  Message(std::string bytes) : bytes_(ShareFrameBytes(std::move(bytes))) {}
  Message(std::string head, std::string tail)
      : parts_(std::make_shared<Parts>(std::move(head), std::move(tail))) {}

  std::string_view view() const {
    if (parts_) return parts_->Joined();
    return bytes_ ? std::string_view(*bytes_) : std::string_view();
  }
  const char* data() const { return view().data(); }
  std::size_t size() const {
    if (parts_) return parts_->head.size() + parts_->tail.size();
    return bytes_ ? bytes_->size() : 0;
  }
  bool empty() const { return size() == 0; }

  std::string ToString() const { return std::string(view()); }

  // The bytes, moved out when no other holder shares them, copied otherwise.
  std::string Release() && {
    if (parts_) {
      std::shared_ptr<Parts> parts = std::move(parts_);
      if (parts.use_count() > 1) return std::string(parts->Joined());
      return std::move(*parts).Join();
    }
    if (!bytes_) return {};
    std::shared_ptr<std::string> bytes = std::move(bytes_);
    if (bytes.use_count() == 1) return std::move(*bytes);
    return *bytes;
  }

  // Whether the message keeps a tail apart; the head then ends where the tail begins.
  bool has_tail() const { return parts_ != nullptr; }
  // The head of a message with a tail; the whole bytes of one without.
  std::string_view head() const { return parts_ ? std::string_view(parts_->head) : view(); }
  // Empty for a message without a tail.
  const std::string& tail() const { return parts_ ? parts_->tail : kNoTail; }
  // The tail, moved out when no other holder shares the message, copied otherwise.
  std::string ReleaseTail() && {
    if (!parts_) return {};
    std::shared_ptr<Parts> parts = std::move(parts_);
    if (parts.use_count() > 1) return parts->tail;
    return std::move(parts->tail);
  }

 private:
  struct Parts {
    Parts(std::string head_bytes, std::string tail_bytes)
        : head(std::move(head_bytes)), tail(std::move(tail_bytes)) {}
    // Buffers of sizes that are kept go back to be kept.
    ~Parts() {
      RecycleFrameBuffer(std::move(tail));
      RecycleFrameBuffer(std::move(joined));
    }

    std::string_view Joined() {
      std::call_once(joined_once, [this] {
        joined = TakeFrameBuffer(head.size() + tail.size());
        joined.append(head).append(tail);
      });
      return joined;
    }

    // For the last holder.
    std::string Join() && {
      std::call_once(joined_once, [this] {
        joined = std::move(head);
        joined.append(tail);
      });
      return std::move(joined);
    }

    // Never changed after construction, but for the last holder taking them.
    std::string head;
    std::string tail;
    std::once_flag joined_once;
    std::string joined;
  };

  static inline const std::string kNoTail;

  // One of the two, or neither for an empty message.
  std::shared_ptr<std::string> bytes_;
  std::shared_ptr<Parts> parts_;
};

}  // namespace belmoric::bus::socket
